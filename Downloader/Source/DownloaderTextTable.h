// The downloader's user-interface texts by key, built once from a constant
// table that is part of the program. Each row of the table is a packed run
// of zero-terminated texts: the key, then the key's text in each column
// this program carries. Only the first column (American English) is kept,
// and only the rows this program looks up: the connection manager names
// the HTTP direct download's entry of its connection list with the text of
// "HTTPDirectDownload".
//
// While the table exists it holds one use of the core module
// "Tarvolin::Using::GlobalUse", so that the core services stay up for it.
#pragma once

#include <map>
#include <string>

namespace Tarvolin::Downloader {

class DownloaderTextTable {
public:
    // Builds the maps from the rows: a row's texts go into the maps of
    // their columns under its key; a later row with the same key wins.
    DownloaderTextTable();
    ~DownloaderTextTable();
    DownloaderTextTable(const DownloaderTextTable&) = delete;
    DownloaderTextTable& operator=(const DownloaderTextTable&) = delete;

    // The current column's text for the key; "{" + key + "}" when absent.
    std::string Lookup(const std::string& key) const;
    // "enUS".
    const char* GetLocale() const { return m_locale; }

    // The one table of the process, built on first use.
    static const DownloaderTextTable& Get();

private:
    static constexpr int k_columns = 1;
    std::map<std::string, std::string> m_maps[k_columns];
    const std::map<std::string, std::string>* m_current;
    const char* m_locale = "enUS";
};

// DownloaderTextTable::Lookup on the one table of the process.
std::string GetDownloaderText(const std::string& key);

} // namespace Tarvolin::Downloader
