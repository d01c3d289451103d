// "progress": shows its message on the progress sheet when the executing
// pass reaches it (posted to the main thread, not waited for).
#pragma once

#include <string>

#include "Installer/Source/Engine/FileOperation.h"

class ProgressMessage : public FileOperation {
public:
    static Result Create(FileOperation** operation, const char** attributes);

    Result Validate() override { return Result(); }
    Result Execute() override;

    // "message", substituted when the script is read.
    Result SetMessage(const char* value);
    const std::string& GetMessage() const { return m_message; }

private:
    std::string m_message;
};
