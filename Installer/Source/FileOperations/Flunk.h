// "flunk": fails the install with its message before anything is changed;
// its ERROR ends the validating pass (a nonfatal block does not soften it).
#pragma once

#include "Installer/Source/FileOperations/Message.h"

class Flunk : public Message {
public:
    static Result Create(FileOperation** operation, const char** attributes);
    void SetMessage(const std::string& text) override;
};
