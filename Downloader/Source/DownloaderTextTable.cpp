/*
 * Serves fixed texts by key from maps that the constructor fills out of a constant table of packed
 * strings; GetDownloaderText reaches them through one function-local static, so the first lookup
 * builds the table and takes the module use that the destructor gives back.
 */
#include "Downloader/Source/DownloaderTextTable.h"

#include <cstring>

#include "System/Using.h"

namespace Tarvolin::Downloader {

namespace {

// Rows: the key, then one text per column, each ending in a zero byte; the
// table ends with an empty row.
const char* const k_rows[] = {
    "HTTPDirectDownload\0HTTP Direct Download\0",
    "",
};

} // namespace

DownloaderTextTable::DownloaderTextTable()
{
    Tarvolin::Using::Acquire(Tarvolin::Using::k_globalUseModule);
    for (const char* const* row = k_rows; (*row)[0] != '\0'; ++row) {
        const char* text = *row;
        const std::string key = text;
        // Skips the key and its zero byte: 18 + 1 = 19 for "HTTPDirectDownload", so text then
        // stands at the first column. A row needs k_columns texts after its key, or this walk
        // leaves the string.
        text += key.size() + 1;
        for (int column = 0; column < k_columns; ++column) {
            m_maps[column][key] = text;
            text += std::strlen(text) + 1;
        }
    }
    m_current = &m_maps[0];
}

DownloaderTextTable::~DownloaderTextTable()
{
    for (auto& map : m_maps)
        map.clear();
    Tarvolin::Using::Release(Tarvolin::Using::k_globalUseModule);
}

std::string DownloaderTextTable::Lookup(const std::string& key) const
{
    const auto it = m_current->find(key);
    if (it == m_current->end())
        return "{" + key + "}";
    return it->second;
}

const DownloaderTextTable& DownloaderTextTable::Get()
{
    static const DownloaderTextTable s_table;
    return s_table;
}

std::string GetDownloaderText(const std::string& key)
{
    return DownloaderTextTable::Get().Lookup(key);
}

} // namespace Tarvolin::Downloader
