// Small helpers shared by the downloader: number and text conversions,
// splitting and joining, URL splitting, override lookups, hexadecimal, URL
// and printable escaping, base64, SHA-1 of a buffer, the random helpers, and
// the platform calls (free disk space, the machine's hardware address, login
// and host names, making a file writable, the single-instance mark) with the
// peer id and tracker key that identify a session.
//
// Nothing here keeps state except the peer-id counter, the lock around the
// hardware-address lookup and the table of instance marks this process holds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "System/String.h"

namespace Tarvolin::Downloader {

// ---- text and numbers ---------------------------------------------------------

// The decimal number at the start of the text, as the C library reads it
// (leading blanks, an optional sign, digits up to the first other byte);
// values beyond the 64-bit range saturate at its ends. 0 for null.
std::int64_t StringToInt64(const char* text);

std::string IntToString(std::int32_t value);      // "%d"
std::string Int64ToString(std::int64_t value);    // "%lld"
std::string UIntToString(std::uint32_t value);    // "%u"
std::string UInt64ToString(std::uint64_t value);  // "%llu"

// Lower-cases every byte of the text in place (the C library's tolower) and
// answers a copy of the result.
std::string ToLower(std::string& text);

// Every piece between separators, in order, empty pieces kept; the piece
// after the last separator is always there, so the result is never empty.
std::vector<std::string> Split(const std::string& text, char separator);

// Appends the parts in order; before a non-empty part that follows a
// non-empty result the separator goes in, unless the result already ends
// with it or the part begins with it.
std::string JoinPath(const std::vector<std::string>& parts, char separator);

// Splits a server URL. When it holds "http://", the scheme becomes its first
// seven characters and the host starts after them, otherwise the host starts
// at the beginning and the scheme is left as it is. The host runs to the
// next '/', the path follows that '/'. With no '/' there the host is left as
// it is and the path is everything from the host's start.
void SplitURL(const std::string& url, std::string* scheme, std::string* host, std::string* path);

// Override values by key; keys are compared without regard to case.
using OverrideMap = std::map<std::string, std::string, Tarvolin::String::LessNoCase>;

// The value under the key as a decimal number (leading blanks, a sign and
// digits, as the C library's atoi reads them), clamped to the 32-bit range;
// -1 when the key is empty or missing.
std::int32_t GetIntOverride(const OverrideMap& overrides, const std::string& key);

// ---- hexadecimal and escaping -------------------------------------------------

// Two upper-case hexadecimal digits.
std::string ByteToHex(std::uint8_t byte);
// Every byte as two upper-case hexadecimal digits.
std::string ToHex(const void* bytes, std::size_t count);
inline std::string ToHex(const std::string& bytes) { return ToHex(bytes.data(), bytes.size()); }

// Letters, digits and "_", ".", "-", "/" stay; every other byte becomes '%'
// and its two upper-case hexadecimal digits.
std::string PercentEncode(const void* bytes, std::size_t count);
inline std::string PercentEncode(const std::string& bytes)
{
    return PercentEncode(bytes.data(), bytes.size());
}

// Bytes 0x20 to 0x7E stay; every other byte becomes its two upper-case
// hexadecimal digits, without a prefix. With strict set, the nine bytes
// " * / : < > ? \ | are written as hexadecimal too, so that the result can
// name a file.
std::string Printable(const std::string& text, bool strict);

// ---- base64 -------------------------------------------------------------------

// The alphabet with the pad as its 65th character.
inline constexpr char k_base64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

// Counts are 16-bit: an input of more than this many bytes or characters
// gives nothing, and a capacity above it counts as this much.
inline constexpr std::size_t k_base64MaximumCount = 32767;

// Writes 4 characters for each group of up to 3 bytes ('=' for each byte a
// short last group lacks) while the characters written plus 4 stay below
// the capacity; later groups are dropped. A zero byte follows what was
// written (when the capacity is not 0). Answers the characters written.
std::size_t Base64Encode(const void* bytes, std::size_t count, char* output, std::size_t capacity);
// Base64Encode over a zero-terminated text (null: nothing).
std::size_t Base64EncodeText(char* output, const char* input, std::size_t capacity);

// Every character gives 6 bits (characters outside the alphabet, the pad
// included, give 0); each complete group of 4 writes 3 bytes while the bytes
// written plus 3 stay below the capacity; a trailing incomplete group is
// dropped. Answers the bytes written.
std::size_t Base64Decode(const char* characters, std::size_t count, void* output, std::size_t capacity);
// Base64Decode over a zero-terminated text, then a zero byte after the bytes
// written (when the capacity is not 0).
std::size_t Base64DecodeText(void* output, const char* input, std::size_t capacity);

// ---- hashes and random numbers --------------------------------------------------

using Sha1Digest = std::array<std::uint8_t, 20>;

void Sha1OfBuffer(std::uint8_t digest[20], const void* bytes, std::size_t count);
Sha1Digest Sha1OfString(const std::string& text);

// The C library's generator: rand() % n (n > 0; 0 for any other n).
std::int32_t RandomBelow(std::int32_t n);
// low + rand() % (high - low) (high > low; low for any other pair).
std::int32_t RandomInRange(std::int32_t low, std::int32_t high);
// The element at rand() % size (0 for an empty sequence).
std::int32_t RandomElement(const std::vector<std::int32_t>& values);
// 0, 1, ..., n - 1 (empty for n <= 0).
std::vector<std::int32_t> MakeSequence(std::int32_t n);

// ---- platform -------------------------------------------------------------------

// The boot volume's reserve: free space on the root folder's volume counts
// this much less.
inline constexpr std::uint64_t k_bootVolumeReserve = 52428800;

// Free bytes of the volume that holds the path (slash form, at most 1024
// bytes; null or empty is the working folder): statvfs of the nearest
// existing folder on the way up, available blocks times fragment size; on
// the root folder's volume 50 MB less (0 when less than that is free). 0 on
// any other failure.
std::uint64_t GetFreeDiskSpace(const char* path);

// The machine's Ethernet address: the primary interface's, else the address
// ether_hostton gives "localhost", else six random bytes.
void GetHardwareAddress(std::uint8_t out[6]);

// getlogin_r, or "<unknown>".
std::string GetLoginName();
// gethostname (at most 256 bytes), or "<unknown>".
std::string GetHostName();

// Makes a file writable where it is not: adds the owner's write permission
// when it is missing (a symbolic link is never followed), then answers
// whether the file is writable. False for a missing file or a link.
bool UnlockFile(const char* path);

// "Logs/Downloader.log".
const char* GetLogFileName();

// A claim on a name across the processes of this user: a lock file in the
// user's runtime folder named after the name, held with flock for the
// claim's life. The lock belongs to the open file, so the mark of an
// instance that died frees itself.
struct InstanceMark;

// The claim, or null when another process holds the mark (or the lock file
// cannot be made). A name this process holds already can be claimed again;
// the mark stays held until every claim of it is released.
InstanceMark* ClaimInstanceMark(const char* name);
// Releases one claim; null is ignored.
void ReleaseInstanceMark(InstanceMark* mark);
// The lock file that stands for the name: "TDE=" and the hexadecimal SHA-1
// of the name, in a private "Tarvolin" folder of the user's runtime folder
// (made when missing). False when there is no such folder.
bool GetInstanceMarkPath(const char* name, std::string* path);

// The 20-byte peer id ("TRV", a zero byte, the byte 2, then 10 + 5 digest
// bytes) and the 8-digit tracker key of a session whose download folder is
// the location. Two calls never give the same id: a process-wide counter
// enters the digest.
void MakePeerId(std::string* peerId, std::string* key, const std::string& location);

namespace Internal {

// The peer id and key from given parts: the first digest covers the login
// name, the host name, the six address bytes and the counter (four bytes,
// least significant first); the second continues it with the location.
void MakePeerIdFrom(const std::string& loginName, const std::string& hostName,
                    const std::uint8_t address[6], std::uint32_t counter,
                    const std::string& location, std::string* peerId, std::string* key);

// GetHardwareAddress over another interface folder than /sys/class/net.
void GetHardwareAddressFrom(const char* netFolder, std::uint8_t out[6]);

} // namespace Internal

} // namespace Tarvolin::Downloader
