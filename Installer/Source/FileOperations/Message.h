// The family of the "flunk", "warn" and "log" elements: an operation that
// holds one Result built from its "message" attribute when the script is
// read, and reports it in the validating pass (Flunk as ERROR, which ends
// that pass; Warn as WARNING, shown before the install; Installer::Log as
// MESSAGE, which reaches the HTML install log). An element without
// "message" reports SUCCESS. The other passes do nothing.
#pragma once

#include <string>

#include "Installer/Source/Engine/FileOperation.h"

class Message : public FileOperation {
public:
    // A copy of the stored result.
    Result Validate() override { return m_message; }
    Result Execute() override { return Result(); }

    // Stores the text with the class's severity.
    virtual void SetMessage(const std::string& text) = 0;

    const Result& GetMessageResult() const { return m_message; }

    // Reads the family's one attribute, "message" (substituted through the
    // run-time Symbols, then handed to SetMessage), into operation.
    static Result ReadAttributes(Message* operation, const char** attributes);

protected:
    // Create of a family member: the operation is handed out first, then
    // its attributes are read.
    template <class T>
    static Result CreateMember(FileOperation** operation, const char** attributes)
    {
        if (operation == nullptr)
            return Result("No place for the operation. (Message::Create)");
        T* created = new T();
        *operation = created;
        return ReadAttributes(created, attributes);
    }

    Result m_message;

private:
    Result ReadMessage(const char* value);
};
