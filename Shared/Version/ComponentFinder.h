// Finding installed components: reading component descriptions and bundle
// versions at located paths. ComponentLocator::Decode and
// ComponentBlueprint::FindComponent (Component.h) are built on these.
#pragma once

#include <cstddef>
#include <string>

#include "Shared/Version/Component.h"
#include "Shared/Version/VersionNumber.h"

namespace Version {

// File name of a component description.
constexpr const char* k_componentDescriptionName = "TarvolinComponent.xml";

// The largest component description read from disk or from an archive, in
// bytes; a larger one counts as absent. Descriptions are a few hundred bytes.
constexpr size_t k_maximumDescriptionSize = 16 * 1024 * 1024;

// Parses the text of a component description (size bytes) and appends one
// record per "component" element, in document order, each with recordPath
// as its path. True when the whole text is well-formed XML; a malformed or
// empty text gives false and appends nothing.
//
// Elements, anywhere in the document and compared exactly: "component"
// starts a record (codes and version reset) and ends it; the text of
// "product" and "name" gives the codes (first four characters), that of
// "version" the version text unchanged. Text belongs to the innermost open
// element only, and when the parser hands it over in pieces (at line breaks
// and around entity references) each piece replaces the one before.
bool ParseComponentDescription(const char* text, size_t size, const std::string& recordPath,
                               ComponentList& records);

// The decoders of ComponentLocator::Decode, by what they read. Each empties
// records first.
// <bundlePath>/Contents/Resources/TarvolinComponent.xml, opened for reading
// only; the record path is the description's path.
bool DecodeBundleDescription(const std::string& bundlePath, ComponentList& records);
// "archive[#inner folder]": TarvolinComponent.xml in the inner folder of the
// archive (at its root without "#"); the record path is locatedPath. The
// calling thread's error texts are cleared afterwards.
bool DecodeArchiveDescription(const std::string& locatedPath, ComponentList& records);
// The bundle's version as one record: decode type 5 gives ("Ovn", "Game"),
// or ("OvnT", "Game") when the first part is 0; type 9 gives ("Cdmk", "Mac").
// The version text is the fourth part in decimal, the path locatedPath.
bool DecodeBundleVersion(const std::string& locatedPath, uint32_t decodeType, ComponentList& records);

// Reads member `memberName` of the archive at archivePath whole, up to its
// first zero byte, into text; a missing or empty member gives the empty
// text. False when the archive cannot be opened.
bool ReadArchiveComponentDescription(const std::string& archivePath, const std::string& memberName,
                                     std::string& text);

// The version of an application bundle, from its information dictionary
// ("<path>/Contents/Info.plist", XML or binary). All four parts of version
// are set to 0 first. "TarvolinFileVersion" holding four numbers
// "%d.%d.%d.%d" gives those; otherwise "CFBundleVersion" starting with at
// least one number fills the parts from the first on. False when neither
// gives a version, or when there is no readable dictionary.
bool GetBundleVersion(const char* path, VersionNumber& version);

// False at once for a null version or an empty path; otherwise
// GetBundleVersion into a copy of *version, written back only on success.
bool GetFileVersion(const std::string& path, VersionNumber* version);
bool GetFileVersion(const char* path, VersionNumber* version);

// The readers handed to the patch-script generator's conditions.
// GetFileVersion into a version that starts invalid; on success copies it
// to *version when given and answers true.
bool FileVersionReader(const char* path, VersionNumber* version);
// False for a null or empty path (or a null version); otherwise
// GetBundleVersion straight into *version (so all zeros after a failure).
bool ProductVersionReader(const char* path, VersionNumber* version);

} // namespace Version
