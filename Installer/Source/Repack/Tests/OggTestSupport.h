// Ogg streams made by hand for the sound tests: pages with their CRC, the
// packets of a stream, and a valid stream of one-byte packets of silence,
// which decodes to some 2000 bytes of PCM per byte (oggenc's own digital
// silence comes close to that).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace OggTest {

using Bytes = std::vector<uint8_t>;

// An Ogg page (CRC-32 of polynomial 0x04C11DB7, not reflected, over the
// page with its CRC field 0) holding whole packets.
inline Bytes Page(uint8_t flags, uint64_t granule, uint32_t sequence, const std::vector<Bytes>& packets)
{
    Bytes page = {'O', 'g', 'g', 'S', 0, flags};
    const auto put32 = [&page](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            page.push_back(uint8_t(v >> (8 * i)));
    };
    for (int i = 0; i < 8; ++i)
        page.push_back(uint8_t(granule >> (8 * i)));
    put32(0x51A7); // serial number
    put32(sequence);
    put32(0);
    Bytes lacing, body;
    for (const Bytes& packet : packets) {
        size_t left = packet.size();
        for (; left >= 255; left -= 255)
            lacing.push_back(255);
        lacing.push_back(uint8_t(left));
        body.insert(body.end(), packet.begin(), packet.end());
    }
    page.push_back(uint8_t(lacing.size()));
    page.insert(page.end(), lacing.begin(), lacing.end());
    page.insert(page.end(), body.begin(), body.end());
    uint32_t crc = 0;
    for (const uint8_t byte : page) {
        crc ^= uint32_t(byte) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    for (int i = 0; i < 4; ++i)
        page[22 + i] = uint8_t(crc >> (8 * i));
    return page;
}

// The packets of a stream (segments joined up to one under 255 bytes).
inline std::vector<Bytes> Packets(const Bytes& ogg)
{
    std::vector<Bytes> packets;
    Bytes current;
    for (size_t at = 0; at + 27 <= ogg.size();) {
        const size_t segments = ogg[at + 26];
        size_t body = at + 27 + segments;
        for (size_t i = 0; i < segments && body <= ogg.size(); ++i) {
            const size_t length = ogg[at + 27 + i];
            if (body + length > ogg.size())
                return packets;
            current.insert(current.end(), ogg.begin() + long(body), ogg.begin() + long(body + length));
            body += length;
            if (length < 255) {
                packets.push_back(std::move(current));
                current.clear();
            }
        }
        at = body;
    }
    return packets;
}

// The three header packets of an oggenc stream of 44.1 kHz stereo, then
// pages of 255 audio packets of one byte each: a long block (oggenc's mode
// 1, both windows long) whose channels all have their floor unused, that
// is silence, 1024 frames of it per packet.
inline Bytes SilentPackets(const Bytes& encoded, uint32_t pages)
{
    const std::vector<Bytes> headers = Packets(encoded);
    if (headers.size() < 3)
        return {};
    Bytes stream = Page(2, 0, 0, {headers[0]});
    const Bytes setup = Page(0, 0, 1, {headers[1], headers[2]});
    stream.insert(stream.end(), setup.begin(), setup.end());
    for (uint32_t page = 0; page < pages; ++page) {
        const Bytes made = Page(page + 1 == pages ? 4 : 0, uint64_t(page + 1) * 255 * 1024, page + 2,
                                std::vector<Bytes>(255, Bytes{0x0E}));
        stream.insert(stream.end(), made.begin(), made.end());
    }
    return stream;
}

} // namespace OggTest
