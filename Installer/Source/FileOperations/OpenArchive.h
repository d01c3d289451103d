// The "archive" element: OpenArchive (its start tag) opens a Kivra archive
// for the operations written inside it, optionally checks its strong
// signature and narrows it to a folder inside it (a view), and pushes it
// onto one of the engine state's eight archive channels; CloseArchive (its
// end tag) pops the most recently opened archive again. Both act only in
// the preloading and executing passes; the end of every pass closes what
// is left, so each of those passes opens the archives afresh.
//
// Pairing: every OpenArchive pushes exactly one channel entry, an empty one
// when nothing was opened (a missing optional archive, but also a required
// one that failed, so that inside a nonfatal block the matching
// CloseArchive pops that empty entry and not an outer archive). An empty
// entry gets a priority of its own from the counter, above every entry
// pushed before it, because CloseArchive pops the highest priority.
//
// Signature check: "signature" asks for it; the value is
// "<modulus hex>/<exponent hex>/<extra text>" (key bytes least significant
// first, two hex digits a byte), or anything with an empty second field for
// the archive library's built-in key. A key field holding a character that
// is not a hex digit makes the check fail. A failed check is an ERROR, a
// WARNING with the "weaksignaturecheck" option (the archive is used all the
// same). A passed check is remembered together with the identity of the
// file it read (device, inode, size, modification time): a later pass
// trusts the archive without hashing it again only while the file at the
// working path is still that file; a replaced or rewritten file is checked
// again. The same record serves archives that are reopened by name later
// in a pass (RecheckReopenedArchive); it is kept in ConverterInput.h, beside
// its reader, the media-error retry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Installer/Source/Repack/ConverterInput.h"
#include "Installer/Source/Engine/FileOperation.h"
#include "Packages/Kivra/KFile.h"
#include "System/Buffers.h"

class OpenArchive : public FileOperation {
public:
    // Values of "origin".
    enum Origin : int32_t {
        k_originSource = 0,    // "disc", "source": the source path
        k_originTarget = 1,    // "target": the target path
        k_originInstaller = 2, // "installer": the tomes folder
        k_originBundle = 3,    // "bundle": the bundle's resources folder
        k_originRoot = 4,      // "root": the path as written
    };

    static Result Create(FileOperation** operation, const char** attributes);

    // Path and channel.
    Result Validate() override;
    // Open and push (the same steps in both passes).
    Result Preload() override;
    Result Execute() override;

    // Attribute setters.
    Result SetOrigin(const char* value);
    Result SetPath(const char* value);
    Result SetChannel(const char* value);
    Result SetSignature(const char* value);
    Result SetView(const char* value);
    Result SetOptional(const char* value);

    const std::string& GetPath() const { return m_path; }
    const std::string& GetView() const { return m_view; }
    int32_t GetOrigin() const { return m_origin; }
    int32_t GetChannel() const { return m_channel; }
    bool IsOptional() const { return m_optional; }
    bool IsSignatureRequested() const { return m_signatureRequested; }
    const Tarvolin::ByteBuffer& GetKeyPart1() const { return m_keyPart1; }
    const Tarvolin::ByteBuffer& GetKeyPart2() const { return m_keyPart2; }
    const std::string& GetSignatureText() const { return m_signatureText; }
    // Whether the last check passed on a file that is, as far as this
    // operation knows, still the same file.
    bool HasCheckedFile() const { return m_checkedFile.has_value(); }

    // The origin's folder, to which the path is appended.
    std::string GetBaseFolder() const;

private:
    Result OpenAndPush();
    // Pushes an empty entry with a priority of its own (the counter is
    // raised unless this operation already raised it).
    Result PushEmptyEntry(bool counted);
    Result CheckSignature(ArchiveHandle archive, const std::string& workingPath,
                          const std::optional<ArchiveFileIdentity>& opened);

    std::string m_path;
    std::string m_view;
    int32_t m_origin = k_originSource;
    int32_t m_channel = 0;
    bool m_signatureRequested = false;
    bool m_optional = false;
    Tarvolin::ByteBuffer m_keyPart1;
    Tarvolin::ByteBuffer m_keyPart2;
    std::string m_signatureText;
    // A key field held a character that is not a hex digit: every check fails.
    bool m_keyRefused = false;
    // The file the last passed check read.
    std::optional<ArchiveFileIdentity> m_checkedFile;
};

class CloseArchive : public FileOperation {
public:
    static Result Create(FileOperation** operation, const char** attributes);

    // Releases the kept unit.
    ~CloseArchive() override;

    Result Validate() override { return Result(); }
    // While the streaming layer still has background requests waiting, keeps
    // a reference to the top archive's unit (so its file outlives the
    // archive for as long as the operation list lives), then pops.
    Result Preload() override;
    // Pops the highest-priority entry of all channels.
    Result Execute() override;

    Tarvolin::IOUnit* GetKeptUnit() const { return m_keptUnit; }

private:
    Tarvolin::IOUnit* m_keptUnit = nullptr;
};
