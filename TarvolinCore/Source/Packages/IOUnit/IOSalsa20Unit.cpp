// The Salsa20 unit: enciphers writes and deciphers reads, position by position.
#include "Packages/IOUnit/IOSalsa20Unit.h"

#include <cstring>

#include <cryptopp/salsa.h>

#include "System/Buffers.h"

namespace Tarvolin {

namespace {

// The cipher takes the first 8 bytes of the initialisation vector text.
constexpr uint32_t k_ivLength = 8;

} // namespace

class IOSalsa20UnitInternal final : public IOSalsa20Unit {
public:
    IOSalsa20UnitInternal(uint8_t ownsMemory, IOUnit* inner, const uint8_t* iv) noexcept
        : IOSalsa20Unit(ownsMemory, inner)
    {
        std::memcpy(m_iv, iv, k_ivLength);
    }

    bool Read(uint8_t* buffer, int64_t offset, uint32_t size, uint32_t* bytesRead) override;
    bool Write(const uint8_t* buffer, int64_t offset, uint32_t size) override;
    bool SetKey(const uint8_t* key, uint32_t keyLength) override;

private:
    // Both ciphers are positioned at the transfer's offset before each use,
    // so that byte i of the inner unit always meets keystream byte i,
    // whatever the order of the transfers.
    CryptoPP::Salsa20::Encryption m_writeCipher;
    CryptoPP::Salsa20::Encryption m_readCipher;
    uint8_t m_iv[k_ivLength];
    uint8_t m_keyed = 0;
    // A key the cipher refused: every transfer fails until a key is set.
    uint8_t m_broken = 0;
};

bool IOSalsa20UnitInternal::SetKey(const uint8_t* key, uint32_t keyLength)
{
    const bool keyed = key != nullptr && keyLength != 0;
    m_broken = 0;
    if (keyed) {
        try {
            m_writeCipher.SetKeyWithIV(key, keyLength, m_iv, k_ivLength);
            m_readCipher.SetKeyWithIV(key, keyLength, m_iv, k_ivLength);
        } catch (...) {
            m_keyed = 0;
            m_broken = 1;
            return false;
        }
    }
    m_keyed = keyed ? 1 : 0;
    return keyed;
}

bool IOSalsa20UnitInternal::Read(uint8_t* buffer, int64_t offset, uint32_t size, uint32_t* bytesRead)
{
    if (m_broken || offset < 0)
        return false;
    InlineBuffer<uint8_t, 4096> work;
    work.Allocate(size);
    uint32_t count = 0;
    if (!m_inner->Read(work.data, offset, size, &count))
        return false;
    // Without a count the caller needs every byte it asked for.
    if (bytesRead == nullptr && count != size)
        return false;
    if (m_keyed) {
        m_readCipher.Seek(uint64_t(offset));
        m_readCipher.ProcessData(buffer, work.data, count);
    } else if (count != 0) {
        std::memcpy(buffer, work.data, count);
    }
    if (bytesRead != nullptr)
        *bytesRead = count;
    return true;
}

bool IOSalsa20UnitInternal::Write(const uint8_t* buffer, int64_t offset, uint32_t size)
{
    if (m_broken || offset < 0)
        return false;
    InlineBuffer<uint8_t, 4096> work;
    work.Allocate(size);
    if (m_keyed) {
        m_writeCipher.Seek(uint64_t(offset));
        m_writeCipher.ProcessData(work.data, buffer, size);
    } else if (size != 0) {
        std::memcpy(work.data, buffer, size);
    }
    return m_inner->Write(work.data, offset, size);
}

IOUnit* IOSalsa20Unit::Create(IOUnitContainer* container, const uint8_t* key, uint32_t keyLength,
                              IOUnit* inner)
{
    return CreateWithInitialisationVector(container, key, keyLength,
                                          reinterpret_cast<const uint8_t*>(k_initialisationVector), inner);
}

IOUnit* IOSalsa20Unit::CreateWithInitialisationVector(IOUnitContainer* container, const uint8_t* key,
                                                      uint32_t keyLength, const uint8_t iv[8], IOUnit* inner)
{
    if (inner == nullptr)
        return nullptr;
    uint8_t ownsMemory = 0;
    void* piece = IOUnitContainer::Allocate(container, sizeof(IOSalsa20UnitInternal), &ownsMemory);
    auto* unit = new (piece) IOSalsa20UnitInternal(ownsMemory, inner, iv);
    const bool wantKey = key != nullptr && keyLength != 0;
    if (unit->SetKey(key, keyLength) != wantKey) {
        // The cipher refused the key: no unit; the inner unit is released as
        // by every Create that cannot build its unit.
        unit->~IOSalsa20UnitInternal();
        IOUnitContainer::GiveBack(container, piece, sizeof(IOSalsa20UnitInternal), ownsMemory);
        IOUnit::Release(inner);
        return nullptr;
    }
    return unit;
}

IOUnit* IOSalsa20Unit::CreateStandalone(const uint8_t* key, uint32_t keyLength, IOUnit* inner)
{
    return Create(nullptr, key, keyLength, inner);
}

uint32_t IOSalsa20Unit::ContainerSize()
{
    return sizeof(IOSalsa20UnitInternal);
}

} // namespace Tarvolin
