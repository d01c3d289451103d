// FileOperationList: the engine's list of script operations in document
// order. The install engine owns this class and grows it (pass loops, byte
// total); the script parser only appends.
#pragma once

#include <cstddef>
#include <vector>

class FileOperation;

class FileOperationList {
public:
    FileOperationList() = default;
    // Deletes every operation (Clear).
    ~FileOperationList();
    FileOperationList(const FileOperationList&) = delete;
    FileOperationList& operator=(const FileOperationList&) = delete;

    // Appends the operation at the end; the list owns it from then on. A
    // null operation is not appended.
    void Add(FileOperation* operation);
    // Deletes every operation in list order and empties the list.
    void Clear();

    size_t GetCount() const { return m_operations.size(); }
    FileOperation* operator[](size_t index) const { return m_operations[index]; }
    std::vector<FileOperation*>::const_iterator begin() const { return m_operations.begin(); }
    std::vector<FileOperation*>::const_iterator end() const { return m_operations.end(); }

private:
    std::vector<FileOperation*> m_operations;
};
