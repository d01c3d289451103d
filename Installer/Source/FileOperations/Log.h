// "log": a MESSAGE among the install's results, which the pass loop hands to
// the HTML install log as its bare text.
#pragma once

#include "Installer/Source/FileOperations/Message.h"

namespace Installer {

class Log : public Message {
public:
    static Result Create(FileOperation** operation, const char** attributes);
    void SetMessage(const std::string& text) override;
};

} // namespace Installer
