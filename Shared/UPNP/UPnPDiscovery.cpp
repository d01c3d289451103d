// SSDP discovery: the local discovery daemon first, then M-SEARCH requests
// to the multicast group, one target after the other.

#include <cstdio>
#include <cstring>
#include <strings.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "Shared/UPNP/UPnPInternal.h"

namespace Tarvolin::UPNP {

// Finds UPnP devices and returns them as a linked list that the caller releases with
// FreeDeviceList. DiscoverDevices first puts each search target to the local daemon over a Unix
// socket and, unless that gives a specific match, sends M-SEARCH requests by UDP and collects the
// answers. Both ways end in PushDevice, through ParseDaemonAnswer for the daemon's binary form and
// ParseDiscoveryAnswer for the text form. A null list means nothing was found or a step failed;
// callers cannot tell which.
void FreeDeviceList(UPnPDeviceEntry* list)
{
    while (list != nullptr) {
        // Read before the delete, as the entry is gone afterwards.
        UPnPDeviceEntry* next = list->next;
        delete list;
        list = next;
    }
}

namespace {

// The order matters: DiscoverDevices tries these from first to last and treats kTargetRoot, which
// matches root devices of all kinds, as the fallback.
const char* const kTargets[] = {kTargetGateway, kTargetWanIp, kTargetWanPpp, kTargetRoot};
constexpr std::size_t kTargetCount = sizeof kTargets / sizeof kTargets[0];

// Adds at the front, so the list runs from the newest entry to the oldest. Duplicates are kept.
void PushDevice(UPnPDeviceEntry** list, std::string_view url, std::string_view target)
{
    auto* entry = new UPnPDeviceEntry;
    entry->descriptionUrl.assign(url);
    entry->searchTarget.assign(target);
    entry->next = *list;
    *list = entry;
}

// One length in the daemon's form: 7-bit groups, most significant first,
// every byte but the last with 0x80. False when it runs past the end or
// grows past what a read can hold.
bool ReadLength(const unsigned char*& p, const unsigned char* end, std::size_t* length)
{
    std::size_t value = 0;
    for (;;) {
        // The size test comes before the shift, so value stays small and a long run of continued
        // bytes cannot overflow it.
        if (p >= end || value > kDaemonReadSize)
            return false;
        unsigned char byte = *p++;
        // The bytes 0x81 0x05 give 1, then 1 * 128 + 5 = 133.
        value = (value << 7) | (byte & 0x7F);
        if ((byte & 0x80) == 0)
            break;
    }
    *length = value;
    return true;
}

// The view points into the caller's buffer and lives only as long as it does. The length is
// compared with the bytes left, so p never passes end; a length of zero succeeds with an empty
// text.
bool ReadString(const unsigned char*& p, const unsigned char* end, std::string_view* text)
{
    std::size_t length = 0;
    if (!ReadLength(p, end, &length) || length > static_cast<std::size_t>(end - p))
        return false;
    *text = std::string_view(reinterpret_cast<const char*>(p), length);
    p += length;
    return true;
}

bool SendSearch(int fd, const char* target)
{
    char request[256];
    int length = std::snprintf(request, sizeof request,
                               "M-SEARCH * HTTP/1.1\r\n"
                               "HOST: %s:%u\r\n"
                               "ST: %s\r\n"
                               "MAN: \"ssdp:discover\"\r\n"
                               "MX: 3\r\n"
                               "\r\n",
                               kSsdpGroup, static_cast<unsigned>(kSsdpPort), target);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(kSsdpPort);
    inet_pton(AF_INET, kSsdpGroup, &group.sin_addr);
    if (sendto(fd, request, static_cast<std::size_t>(length), 0, reinterpret_cast<sockaddr*>(&group),
               sizeof group) < 0) {
        std::perror("sendto");
        return false;
    }
    return true;
}

} // namespace

// An answer needs both a location and a search target to be listed. That also drops other SSDP
// traffic: announcements carry NT in place of ST, and search requests have no LOCATION.
bool ParseDiscoveryAnswer(const char* data, std::size_t size, UPnPDeviceEntry** list)
{
    std::string_view location;
    std::string_view target;
    bool haveLocation = false;
    bool haveTarget = false;
    std::size_t lineStart = 0;
    // Runs one step past the data, so a last line without a line break is handled too. The empty
    // line between CR and LF has no colon and is skipped.
    for (std::size_t i = 0; i <= size; ++i) {
        if (i < size && data[i] != '\r' && data[i] != '\n')
            continue;
        std::string_view line(data + lineStart, i - lineStart);
        lineStart = i + 1;
        // Only the first colon splits the line; a URL in the value keeps its own.
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        // The view is not zero-terminated, so the size test keeps the comparison inside the name.
        if (name.size() >= 8 && strncasecmp(name.data(), "location", 8) == 0) {
            location = value;
            haveLocation = true;
        } else if (name.size() >= 2 && strncasecmp(name.data(), "st", 2) == 0) {
            target = value;
            haveTarget = true;
        }
    }
    if (!haveLocation || !haveTarget)
        return false;
    PushDevice(list, location, target);
    return true;
}

// The first byte is the number of entries, each made of three strings. The third is read only to
// move p to the next entry. Broken or cut data ends the reading, and the entries before it stay in
// the list.
void ParseDaemonAnswer(const unsigned char* data, std::size_t size, UPnPDeviceEntry** list)
{
    if (size == 0)
        return;
    const unsigned char* p = data + 1;
    const unsigned char* end = data + size;
    for (unsigned count = data[0]; count > 0; --count) {
        std::string_view url;
        std::string_view target;
        std::string_view usn;
        if (!ReadString(p, end, &url) || !ReadString(p, end, &target) || !ReadString(p, end, &usn))
            return;
        PushDevice(list, url, target);
    }
}

UPnPDeviceEntry* AskDiscoveryDaemon(const char* searchTarget, const char* daemonPath)
{
    if (searchTarget == nullptr || daemonPath == nullptr)
        return nullptr;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equal length is refused as well, because strcpy also writes the ending zero.
    if (std::strlen(daemonPath) >= sizeof address.sun_path)
        return nullptr;
    std::strcpy(address.sun_path, daemonPath);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("socket(unix)");
        return nullptr;
    }
    // No daemon is the common case: nothing is reported.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
        close(fd);
        return nullptr;
    }
    unsigned char request[kDaemonReadSize];
    std::size_t length = std::strlen(searchTarget);
    std::size_t n = 0;
    request[n++] = 1;
    unsigned char groups[8];
    std::size_t groupCount = 0;
    std::size_t rest = length;
    // The groups come out least significant first and are written in reverse below. A length of
    // 133 gives 5 and then 1, sent as 0x81 0x05; a length of 0 still gives one group.
    do {
        groups[groupCount++] = static_cast<unsigned char>(rest & 0x7F);
        rest >>= 7;
    } while (rest != 0 && groupCount < sizeof groups);
    // Counts the leading byte, the length groups and the text, so the writes below stay inside
    // request.
    if (length + groupCount + 1 > sizeof request) {
        close(fd);
        return nullptr;
    }
    while (groupCount > 0) {
        --groupCount;
        request[n++] = static_cast<unsigned char>(groups[groupCount] | (groupCount > 0 ? 0x80 : 0));
    }
    std::memcpy(request + n, searchTarget, length);
    n += length;
    if (write(fd, request, n) < 0) {
        std::perror("minissdpc: write()");
        close(fd);
        return nullptr;
    }
    unsigned char answer[kDaemonReadSize];
    ssize_t got = read(fd, answer, sizeof answer);
    close(fd);
    if (got < 0) {
        std::perror("minissdpc: read()");
        return nullptr;
    }
    UPnPDeviceEntry* list = nullptr;
    ParseDaemonAnswer(answer, static_cast<std::size_t>(got), &list);
    return list;
}

UPnPDeviceEntry* DiscoverDevices(int timeLimitMs, const char* multicastInterface, const char* daemonPath,
                                 bool samePort, CancelFlag cancel)
{
    UPnPDeviceEntry* list = nullptr;
    const char* path = daemonPath != nullptr ? daemonPath : kDefaultDaemonPath;
    for (const char* target : kTargets) {
        UPnPDeviceEntry* found = AskDiscoveryDaemon(target, path);
        if (found == nullptr)
            continue;
        // A match for a specific target is final and no multicast is sent. Root devices may be
        // something other than a gateway, so they are kept while the search goes on.
        if (std::strcmp(target, kTargetRoot) != 0)
            return found;
        list = found;
        break;
    }

    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("socket");
        return list;
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
        std::perror("setsockopt");
        close(fd);
        FreeDeviceList(list);
        return nullptr;
    }
    // A bad or refused interface is only reported; the search then goes out through the system's
    // default one.
    if (multicastInterface != nullptr) {
        in_addr interfaceAddress{};
        if (inet_pton(AF_INET, multicastInterface, &interfaceAddress) != 1 ||
            setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interfaceAddress, sizeof interfaceAddress) < 0)
            std::perror("setsockopt");
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 lets the system choose a free port.
    local.sin_port = htons(samePort ? kSsdpPort : 0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
        std::perror("bind");
        close(fd);
        FreeDeviceList(list);
        return nullptr;
    }

    std::size_t targetIndex = 0;
    if (!SendSearch(fd, kTargets[targetIndex])) {
        close(fd);
        return list;
    }
    char answer[kDiscoveryAnswerSize];
    std::size_t answers = 0;
    while (answers < kMaxDiscoveryAnswers) {
        // The time limit applies to each wait, not to the whole search, so every datagram starts
        // it anew.
        int n = ReceiveSliced(fd, answer, sizeof answer, timeLimitMs, cancel);
        if (n < 0)
            break;
        if (n == 0) {
            // Silence ends the search once the list holds something, including root devices from
            // the daemon; otherwise the next target is sent. With an empty list, four silent waits
            // end it.
            if (list != nullptr || ++targetIndex >= kTargetCount)
                break;
            if (!SendSearch(fd, kTargets[targetIndex]))
                break;
            continue;
        }
        // Only usable answers count towards kMaxDiscoveryAnswers, so foreign datagrams do not use
        // up the limit.
        if (ParseDiscoveryAnswer(answer, static_cast<std::size_t>(n), &list))
            ++answers;
    }
    close(fd);
    return list;
}

} // namespace Tarvolin::UPNP
