// "warn": a WARNING that the user sees before the install starts.
#pragma once

#include "Installer/Source/FileOperations/Message.h"

class Warn : public Message {
public:
    static Result Create(FileOperation** operation, const char** attributes);
    void SetMessage(const std::string& text) override;
};
