// Shared by the manifest fuzz targets: a private streaming folder with a few
// manifests a fuzzed text can name, a download function that serves a few
// URLs from memory, and one reading of the input followed by the resolve
// step and a URL for every file, on a fresh manifest set each time.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "System/ErrorState.h"
#include "System/File/Filestack_Streaming/ManifestDownload.h"
#include "System/File/Filestack_Streaming/ManifestReader.h"
#include "System/File/Filestack_Streaming/ManifestSet.h"
#include "System/File/Filestack_Streaming/SourceManifest.h"

namespace ManifestFuzz {

inline bool ServeFromMemory(const char* url, System_Streaming::HttpCallback* callback)
{
    struct Body {
        const char* url;
        const char* text;
    };
    static const Body k_bodies[] = {
        {"http://h/m", "server=U\nlocation=http://u/\nmanifest=http://h/m\n"},
        {"http://h/f", "version=1\nu.kvr;10;v;0;\nmanifest=http://h/f\n"},
        {"http://h/s", "version=1\nu.kvr;http://cdn/u/\n"},
        {"http://h/t", "version=1\nu.kvr;16384;16384;\n"},
    };
    for (const Body& body : k_bodies) {
        if (std::string(url) == body.url) {
            callback->OnData(body.text, uint32_t(std::char_traits<char>::length(body.text)));
            callback->OnFinished(0);
            return true;
        }
    }
    callback->OnFinished(3);
    return false;
}

class World {
public:
    World()
    {
        char pattern[] = "/tmp/tarvolin-manifest-fuzz-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            abort();
        m_folder = pattern;
        Write("m.mfil", "server=D\nlocation=http://d/\ntimeslotid=x\ntimeslot=x\nstarttime=1:00\nendtime=0:30\n");
        Write("f.mfil", "d.kvr;5;v;0;\nmanifest=f.mfil\n");
        Write("s.txt", "version=1\nsource=http://d/base/\nd.kvr;http://d/p/\n");
        Write("t.txt", "version=1\nd.kvr;4096;8192;\n");
        SetStreamingFolder(m_folder.c_str());
        System_Streaming::SetManifestDownloadFunction(ServeFromMemory);
    }
    ~World()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }

    // Folders that size-0 entries made go again, so the folder stays small.
    void Clean()
    {
        std::error_code error;
        for (auto it = std::filesystem::directory_iterator(m_folder, error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
            if (it->is_directory()) {
                std::error_code ignored;
                std::filesystem::remove_all(it->path(), ignored);
            }
        }
    }

private:
    void Write(const char* name, const char* text)
    {
        std::ofstream(m_folder + "/" + name) << text;
    }

    std::string m_folder;
};

template <class Read>
int Run(const uint8_t* data, size_t size, Read read)
{
    static World world;
    CreateManifestNameKeyCache();
    read(reinterpret_cast<const char*>(data), size);
    ResolveManifest();
    auto& set = Tarvolin::File::Manifests::GetManifestSet();
    set.SeedServerChoice(size);
    int urls = 0;
    for (const auto& entry : set.files) {
        if (++urls > 64)
            break;
        GetStreamedFileURL(entry.first.c_str());
    }
    Tarvolin::File::Manifests::DeleteManifestSet();
    DeleteManifestNameKeyCache();
    Tarvolin::ErrorState::SetTexts(nullptr);
    world.Clean();
    return 0;
}

} // namespace ManifestFuzz
