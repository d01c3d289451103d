/*
 * Appends operations to a vector of raw pointers and deletes them front to back.
 */
#include "Installer/Source/FileOperationList.h"

#include "Installer/Source/FileOperation.h"

FileOperationList::~FileOperationList() { Clear(); }

void FileOperationList::Add(FileOperation* operation)
{
    if (operation != nullptr)
        m_operations.push_back(operation);
}

void FileOperationList::Clear()
{
    for (FileOperation* operation : m_operations)
        delete operation;
    // The pointers dangle after the loop; emptying the vector keeps the destructor's Clear from
    // deleting them again.
    m_operations.clear();
}
