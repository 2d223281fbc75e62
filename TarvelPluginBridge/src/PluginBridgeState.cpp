/*
 * Turns a plug-in's component and controller byte blobs into a settings file and back. toBytes
 * writes a magic line, then two 64-bit little-endian lengths, then the component bytes followed at
 * once by the controller bytes. fromBytes checks the magic and requires the two lengths to account
 * for every remaining byte exactly before splitting the body. writeFile builds the bytes, writes
 * them to a temporary file and renames it over the target. readFile loads the whole file through
 * fromBytes and puts the path into the error text.
 */
#include "TarvelPluginBridge/PluginBridgeState.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

using Kind = PluginBridgeSessionError::Kind;

constexpr char kMagic[] = "TVST3STATE\n";
// sizeof counts the terminating NUL, which is not written, so the header is the magic text
// followed by 16 bytes of lengths.
constexpr std::size_t kMagicBytes = sizeof kMagic - 1;
constexpr std::size_t kHeaderBytes = kMagicBytes + 16;

void putUInt64(std::uint8_t* out, std::uint64_t v) {
    // Byte i holds bits 8i to 8i+7, so 0x0102 is written as 02 01 and then six zero bytes.
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF);
}

std::uint64_t uint64At(std::span<const std::uint8_t> bytes, std::size_t at) {
    std::uint64_t v = 0;
    // Starts from the highest byte so each shift makes room for the next lower one; the caller
    // must ensure that at + 8 does not exceed bytes.size().
    for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[at + static_cast<std::size_t>(i)];
    return v;
}

PluginBridgeSessionError error(Kind kind, std::string message) {
    return PluginBridgeSessionError::make(kind, std::move(message));
}

// Writes all of `bytes` to `fd`, retrying interrupted and short writes.
bool writeAll(int fd, const std::uint8_t* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as failure, so the loop cannot spin forever.
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

std::vector<std::uint8_t> PluginBridgeState::toBytes() const {
    // Sized once and filled in place.
    std::vector<std::uint8_t> bytes(kHeaderBytes + component.size() + controller.size());
    std::memcpy(bytes.data(), kMagic, kMagicBytes);
    putUInt64(bytes.data() + kMagicBytes, component.size());
    putUInt64(bytes.data() + kMagicBytes + 8, controller.size());
    std::uint8_t* body = bytes.data() + kHeaderBytes;
    if (!component.empty()) std::memcpy(body, component.data(), component.size());
    if (!controller.empty()) std::memcpy(body + component.size(), controller.data(), controller.size());
    return bytes;
}

PluginBridgeExpected<PluginBridgeState, PluginBridgeSessionError> PluginBridgeState::fromBytes(
    std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kHeaderBytes || std::memcmp(bytes.data(), kMagic, kMagicBytes) != 0) {
        return pluginBridgeUnexpected(error(Kind::fileMalformed, "not a settings file"));
    }
    const std::uint64_t component = uint64At(bytes, kMagicBytes);
    const std::uint64_t controller = uint64At(bytes, kMagicBytes + 8);
    // This cannot wrap, because the first check guarantees at least kHeaderBytes.
    const std::uint64_t rest = bytes.size() - kHeaderBytes;
    // Compared without adding, which could wrap round for lengths near 2^64.
    if (component > rest || controller != rest - component) {
        return pluginBridgeUnexpected(
            error(Kind::fileMalformed, "the settings are damaged (their lengths do not match their size)"));
    }
    const auto body = bytes.subspan(kHeaderBytes);
    PluginBridgeState state;
    state.component.assign(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(component));
    state.controller.assign(body.begin() + static_cast<std::ptrdiff_t>(component), body.end());
    return state;
}

std::optional<PluginBridgeSessionError> PluginBridgeState::writeFile(const std::string& path) const {
    const std::vector<std::uint8_t> bytes = toBytes();
    // Beside the file, so that the rename stays on one file system and
    // replaces the old settings in one step.
    const std::string temporary = path + ".tarvel-" + std::to_string(::getpid());
    // O_TRUNC clears any leftover file from an earlier failed write by the same process.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    bool written = fd >= 0 && writeAll(fd, bytes.data(), bytes.size());
    // The bytes reach the disk before the name does: a crash of the machine
    // after the rename finds the new settings, not an empty file.
    if (written) written = ::fsync(fd) == 0;
    if (fd >= 0 && ::close(fd) != 0) written = false;
    if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        // The temporary file is removed only if open created it.
        if (fd >= 0) std::remove(temporary.c_str());
        return error(Kind::fileUnwritable, "could not write the settings file " + path);
    }
    return std::nullopt;
}

PluginBridgeExpected<PluginBridgeState, PluginBridgeSessionError> PluginBridgeState::readFile(
    const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return pluginBridgeUnexpected(error(Kind::fileUnreadable, "could not read the settings file " + path));
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return pluginBridgeUnexpected(error(Kind::fileUnreadable, "could not read the settings file " + path));
    auto state = fromBytes(bytes);
    if (!state) {
        // The error from fromBytes is replaced so that the message names the path; the same header
        // test as fromBytes separates a damaged file from one in another format.
        const bool damaged = bytes.size() >= kHeaderBytes && std::memcmp(bytes.data(), kMagic, kMagicBytes) == 0;
        return pluginBridgeUnexpected(
            error(Kind::fileMalformed, damaged ? "the settings file " + path +
                                                     " is damaged (its lengths do not match its size)"
                                               : path + " is not a settings file"));
    }
    return state;
}
