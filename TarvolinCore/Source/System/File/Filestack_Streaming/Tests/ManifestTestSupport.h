// Shared by the manifest tests: a fresh manifest set in a private streaming
// folder for each test, the category-20 texts recorded meanwhile, and a
// plain-text picture of the manifest set to compare whole sets.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "System/ErrorState.h"
#include "System/File/Filestack_Streaming/ManifestDownload.h"
#include "System/File/Filestack_Streaming/ManifestReader.h"
#include "System/File/Filestack_Streaming/ManifestSet.h"
#include "System/File/Filestack_Streaming/SourceManifest.h"
#include "System/File/Streaming.h"
#include "TestSupport/TestSupport.h"

namespace ManifestTest {

using namespace Tarvolin::File::Manifests;

inline std::string S(const Tarvolin::StdString& text)
{
    return std::string(text.data(), text.size());
}

// The texts of the calling thread's error state in one category, oldest
// first.
inline std::vector<std::string> Texts(uint32_t category = 20)
{
    std::vector<Tarvolin::ErrorState::TextRecord*> records;
    Tarvolin::ErrorState::CollectByCategory(Tarvolin::ErrorState::GetTexts(), category, records);
    std::vector<std::string> texts;
    for (auto it = records.rbegin(); it != records.rend(); ++it)
        texts.emplace_back((*it)->text != nullptr ? (*it)->text : "");
    return texts;
}

inline std::vector<uint32_t> Codes(uint32_t category = 20)
{
    std::vector<Tarvolin::ErrorState::TextRecord*> records;
    Tarvolin::ErrorState::CollectByCategory(Tarvolin::ErrorState::GetTexts(), category, records);
    std::vector<uint32_t> codes;
    for (auto it = records.rbegin(); it != records.rend(); ++it)
        codes.push_back((*it)->code);
    return codes;
}

// Every entry below a folder, relative, folders ending in '/', sorted.
inline std::vector<std::string> ListTree(const std::string& root)
{
    std::vector<std::string> entries;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        std::string relative = std::filesystem::relative(it->path(), root).string();
        if (it->is_directory())
            relative += '/';
        entries.push_back(relative);
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Manifests that name one another by path and by URL, "{P}" standing for
// the prefix they are read under ("" from the streaming folder, a URL
// prefix from a server): a top manifest of version 2 naming another top
// manifest, and one of version 1 with a source manifest, a transport
// manifest, a size-0 folder "Dir" and a file list that goes on in another
// manifest.
inline const std::map<std::string, std::string>& NestedManifests()
{
    static const std::map<std::string, std::string> manifests = {
        {"Installer.mfil", "version=2\nmanifest={P}more.mfil\nfile=Data/A.kvr\nsize=5\npath=sp\n"
                           "transportitem=t\nserverpath=sp\npath=a/\ntransport=t\nmd5size=16384\n"
                           "splitsize=16384\n"},
        {"more.mfil", "server=A\nlocation=http://a/\ntimeslotid=day\ntimeslot=day\nstarttime=6:00\n"
                      "endtime=20:00\nusage=30\n"},
        {"game.mfil", "version=1\nsource=http://base/g/\nsourcemanifest={P}src.txt\n"
                      "transportmanifest={P}tr.txt\nx.kvr;10;v;0;\nDir;0;v;0;\nmanifest={P}rest.mfil\n"},
        {"src.txt", "version=1\nx.kvr;http://cdn/x/\n"},
        {"tr.txt", "version=1\nx.kvr;4096;8192;\n"},
        {"rest.mfil", "y.kvr;20;w;1;\n"},
    };
    return manifests;
}

// The text with every "{P}" replaced by the prefix.
inline std::string WithPrefix(std::string text, const std::string& prefix)
{
    for (size_t at = 0; (at = text.find("{P}", at)) != std::string::npos; at += prefix.size())
        text.replace(at, 3, prefix);
    return text;
}

// A fresh set, an empty name-key cache and the streaming folder "stream"
// inside a private folder; downloads through DownloadURL; no texts.
class ManifestFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_base.Folder().empty());
        m_folder = m_base.Path("stream");
        std::filesystem::create_directory(m_folder);
        Reset();
    }

    void TearDown() override
    {
        System_Streaming::SetManifestDownloadFunction(nullptr);
        System_Streaming::SetManifestDownloadTimeoutMs(3000);
        SetStreamingFolder(nullptr);
        DeleteManifestNameKeyCache();
        DeleteManifestSet();
        SetStreamingTrial(false);
        Tarvolin::ErrorState::SetTexts(nullptr);
    }

    // Empties the set, the cache and the texts (the folder stays).
    void Reset()
    {
        DeleteManifestSet();
        DeleteManifestNameKeyCache();
        CreateManifestNameKeyCache();
        SetStreamingFolder(m_folder.c_str());
        Tarvolin::ErrorState::SetTexts(nullptr);
    }

    std::string Path(const std::string& name) const { return m_folder + "/" + name; }

    void Write(const std::string& name, const std::string& text)
    {
        std::filesystem::create_directories(std::filesystem::path(Path(name)).parent_path());
        ASSERT_TRUE(Tarvolin::Test::WriteFile(Path(name), text));
    }

    // The key a name inside the streaming folder has.
    std::string Key(const std::string& name) const
    {
        std::string key = m_folder + "/" + name;
        std::transform(key.begin(), key.end(), key.begin(), [](char c) {
            return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
        });
        return key;
    }

    // The manifest set as text, one line per item, keys and local paths
    // relative to the streaming folder.
    std::string Describe() const
    {
        const ManifestSet& set = GetManifestSet();
        std::ostringstream out;
        out << "version " << set.version << "\n";
        std::string lowerFolder = Key("");
        for (const auto& [key, file] : set.files) {
            std::string shownKey(key.c_str());
            if (shownKey.rfind(lowerFolder, 0) == 0)
                shownKey = shownKey.substr(lowerFolder.size());
            std::string local(file.localPath.c_str());
            if (local.rfind(m_folder + "/", 0) == 0)
                local = local.substr(m_folder.size() + 1);
            out << "file " << shownKey << " item=" << file.name << " name=" << file.fileName
                << " size=" << file.size << " path=" << file.path << " transportitem=" << file.transportitem
                << " flags=" << file.flags << " fileversion=" << file.fileversion << " local=" << local;
            if (file.transport != nullptr)
                out << " transport=" << file.transport->md5size << "/" << file.transport->splitsize;
            for (const auto& server : file.validserver)
                out << " validserver=" << server;
            out << "\n";
        }
        for (const auto& [name, server] : set.servers) {
            out << "server " << name << " item=" << server.name << " location=" << server.location
                << " maxretry=" << server.maxretry << " candeactivate=" << server.candeactivate
                << " usage=";
            for (const auto& entry : server.usage)
                out << entry.start / 60000000000 << ":" << entry.usage << ",";
            for (const auto& slot : server.timeslotid)
                out << " timeslotid=" << slot;
            out << "\n";
        }
        for (const auto& [name, item] : set.serverpaths)
            out << "serverpath " << name << " path=" << item.path << "\n";
        for (const auto& [name, item] : set.parameters)
            out << "parameter " << name << " value=" << item.value << "\n";
        for (const auto& [name, item] : set.transports)
            out << "transport " << name << " md5size=" << item.md5size << " splitsize=" << item.splitsize << "\n";
        for (const auto& [name, item] : set.timeslots)
            out << "timeslot " << name << " start=" << item.starttime / 60000000000
                << " end=" << item.endtime / 60000000000 << " usage=" << item.usage << "\n";
        return out.str();
    }

    Tarvolin::Test::TempFolder m_base{"tarvolin-manifest-"};
    std::string m_folder;
};

} // namespace ManifestTest
