// The "disc" element: RequestCD finds the installation disc and makes its
// root the engine state's source path; CloseCD empties the source path and
// the disc record again.
//
// The executing pass looks for a mounted disc with the volume title and the
// check file (InstallerFindCDVolume); when there is none but the check file
// lies in the tomes folder, the install reads from there; otherwise the disc
// sound plays and the user is asked for the disc (RequestCDDialog, which
// blocks the install thread until the answer). A refusal cancels the
// install. The preloading pass (streaming on) reads from the tomes folder
// without looking for a disc.
//
// A "disc" inside a "source" finds the source path set: the opening
// operation answers the engine state's ERROR and leaves that path alone.
#pragma once

#include <string>

#include "Installer/Source/Engine/FileOperation.h"

class RequestCD : public FileOperation {
public:
    static Result Create(FileOperation** operation, const char** attributes);

    // The name, and a title or a check file.
    Result Validate() override;
    // Source path := tomes folder.
    Result Preload() override;
    // Finds the disc, falls back to the tomes folder, or asks the user.
    Result Execute() override;

    // "with_file", "with_title", "name".
    Result SetCheckFile(const char* value);
    Result SetTitle(const char* value);
    Result SetName(const char* value);

    const std::string& GetCheckFile() const { return m_checkFile; }
    const std::string& GetTitle() const { return m_title; }
    const std::string& GetName() const { return m_name; }

private:
    // Sets the source path and, when given, the disc record.
    Result UseSource(const std::string& path, bool recordDisc);

    std::string m_checkFile;
    std::string m_title;
    std::string m_name;
};

class CloseCD : public FileOperation {
public:
    static Result Create(FileOperation** operation, const char** attributes);

    Result Validate() override { return Result(); }
    Result Preload() override { return Close(); }
    Result Execute() override { return Close(); }

private:
    static Result Close();
};
