// FileOperation: the base of every install-script operation, and the helpers
// of the operation classes' Create factories.
//
// The engine walks its operation list in seven passes (FileOperationList.h)
// and asks every operation, in script order, for that pass's share of its
// work: Validate, CalculateDiskSpaceAndInstallDuration, ConflictCheck,
// Preflight, Preload, Execute, Postflight. Each answers with a Result; the
// pass loop decides from it whether the pass goes on. The five pass
// operations other than Validate and Execute answer SUCCESS by default.
// A family of related operations may add virtual operations after
// Postflight.
//
// Every operation carries two figures: m_duration, its duration weight
// (set by CalculateDiskSpaceAndInstallDuration, then rescaled by the list
// to this operation's share of the whole, so that the weights of a list add
// up to 1), and m_diskSpace, the bytes it adds on disk (summed by the list
// into a 64-bit total). Both are 0 at construction.
//
// Every operation class has a static factory of the form
//
//   static Result Create(FileOperation** operation, const char** attributes);
//
// attributes is expat's list (name, value, ..., null name). Create builds
// the class's attribute table once (a function-local static
// AttributeParser), allocates the operation, stores it through operation
// and only then applies the attributes, so an operation may come back
// together with an ERROR about its attributes; ownership passes to the
// caller, which appends it to the list even then. CreateWithAttributes
// below is that sequence. Classes made by a start tag that take no
// attributes refuse any attribute and then make nothing:
// CreateWithoutAttributes. Classes made by an end tag receive no attributes
// and make their operation unconditionally.
//
// Operations are owned by the engine's operation list, which deletes them
// through the virtual destructor.
#pragma once

#include <cstdint>
#include <string>

#include "Installer/Source/ScriptLanguage/AttributeParser.h"
#include "Installer/Source/ScriptLanguage/Result.h"

class FileOperation {
public:
    FileOperation() = default;
    virtual ~FileOperation() = default;
    FileOperation(const FileOperation&) = delete;
    FileOperation& operator=(const FileOperation&) = delete;

    // What is missing or wrong; every operation defines it.
    virtual Result Validate() = 0;
    // Sets m_duration and m_diskSpace; figures unchanged by default.
    virtual Result CalculateDiskSpaceAndInstallDuration() { return Result(); }
    virtual Result ConflictCheck() { return Result(); }
    virtual Result Preflight() { return Result(); }
    // Runs only while streaming is on.
    virtual Result Preload() { return Result(); }
    // The operation's work; every operation defines it.
    virtual Result Execute() = 0;
    virtual Result Postflight() { return Result(); }

    // --- work that outlasts its pass call (FileOperationList.h) ---------------
    // Whether this operation may run while the work of earlier ones is still
    // pending; its result is then held too, so that results are handled in
    // operation order. False by default.
    virtual bool MayRunBesidePending() const { return false; }
    // Whether the last pass call left work running after it returned (an
    // output still being written): the operation's result is then the one
    // Settle answers.
    virtual bool IsPending() const { return false; }
    // Waits for that work and answers the operation's result, given what the
    // pass call answered; the operation is no longer pending.
    virtual Result Settle(const Result& answered) { return answered; }
    // Waits for that work and drops what it made, without a result (the pass
    // stopped at an earlier operation); the operation is no longer pending.
    virtual void Abandon() {}

    // Duration weight; after the calculate pass this operation's share of
    // the whole (the weights of a list add up to 1, or are all 0).
    float m_duration = 0.0f;
    // Bytes this operation adds on disk.
    uint32_t m_diskSpace = 0;
};

// True when expat's attribute list holds at least one attribute (a null
// list holds none).
inline bool HasAnyAttribute(const char** attributes)
{
    return attributes != nullptr && attributes[0] != nullptr;
}

// The shared refusal of a class that takes no attributes but was given one:
// ERROR "Unrecognized attribute. {ContactTechSupport} (<className>::Create)",
// the key replaced through the localisation table.
inline Result MakeAttributeRefusal(const char* className)
{
    return Result(Result::ERROR,
                  FormatLocalized("Unrecognized attribute. {ContactTechSupport} (%s::Create)",
                                  className != nullptr ? className : ""));
}

// Create of a class made by a start tag without attributes: with any
// attribute, *operation is null and the refusal above is returned (nothing
// is allocated); otherwise a new T is stored and SUCCESS returned.
template <class T>
Result CreateWithoutAttributes(FileOperation** operation, const char** attributes,
                               const char* className)
{
    if (operation != nullptr)
        *operation = nullptr;
    if (HasAnyAttribute(attributes))
        return MakeAttributeRefusal(className);
    if (operation == nullptr)
        return Result(Result::ERROR, FormatText("No place for the operation. (%s::Create)",
                                                className != nullptr ? className : ""));
    *operation = new T();
    return Result();
}

// Create of a class that takes attributes: stores a new T through
// operation, then applies the attributes with the class's table and returns
// the table's merged result (an unknown attribute or a refused value is an
// ERROR; the operation is handed out all the same).
template <class T>
Result CreateWithAttributes(FileOperation** operation, const char** attributes,
                            const AttributeParser<T>& table)
{
    if (operation == nullptr)
        return Result("No place for the operation. (FileOperation::Create)");
    T* created = new T();
    *operation = created;
    return table.Parse(created, attributes);
}
