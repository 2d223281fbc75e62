// Saved settings as bytes and as files: the form tarvel has always written
// must still load, a round trip gives back the same bytes, and a file that is
// not whole or not one at all is a clear error.
#include "TarvelPluginBridge/PluginBridgeState.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using Kind = PluginBridgeSessionError::Kind;
using Bytes = std::vector<std::uint8_t>;

// Copies each character as one byte, embedded NULs included.
Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The file form spelled out by hand, as an older tarvel wrote it.
std::string fileForm(const std::string& component, const std::string& controller) {
    // Layout: an 11-byte magic, then the component and controller lengths as 8 bytes each, then
    // the two bodies. The header is therefore 27 bytes.
    std::string bytes = "TVST3STATE\n";
    // Writes the least significant byte first. A length of 3 becomes 03 followed by seven zero
    // bytes.
    for (const std::uint64_t n : {component.size(), controller.size()})
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    return bytes + component + controller;
}

void writeText(const std::string& path, const std::string& bytes) {
    // Binary mode stops the stream from translating line ends, so the bytes land unchanged.
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses make this a variable definition rather than a function declaration.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(StateBytes, AreTheFileFormTarvelWrote) {
    // The length 9 is given so that the string keeps the embedded NUL and the bytes after it.
    const std::string component("comp\0nent", 9), controller("ctl");
    const PluginBridgeState state{bytesOf(component), bytesOf(controller)};
    EXPECT_EQ(state.toBytes(), bytesOf(fileForm(component, controller)));
    // An empty state is the 27-byte header alone, with both lengths zero.
    EXPECT_EQ(PluginBridgeState{}.toBytes(), bytesOf(fileForm("", "")));
}

TEST(StateBytes, RoundTrip) {
    // Covers empty, component only, controller only, and a component of 70000 bytes, which needs
    // more than two length bytes.
    for (const PluginBridgeState& state :
         {PluginBridgeState{}, PluginBridgeState{bytesOf("SFXC0123"), {}}, PluginBridgeState{{}, bytesOf("SFXK")},
          PluginBridgeState{Bytes(70000, 0xAB), Bytes(3, 0)}}) {
        SCOPED_TRACE(state.component.size());
        auto back = PluginBridgeState::fromBytes(state.toBytes());
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, state);
    }
}

struct Malformed {
    const char* name;
    std::string bytes;
    const char* message;
};

// Writes any lengths, whether or not the body matches them, so that malformed files can be built.
std::string withLengths(std::uint64_t component, std::uint64_t controller, const std::string& body) {
    std::string bytes = "TVST3STATE\n";
    for (const std::uint64_t n : {component, controller})
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    return bytes + body;
}

class MalformedState : public testing::TestWithParam<Malformed> {};

// The same bytes must be refused whether parsed in memory or read from disk. The file error must
// also name the path.
TEST_P(MalformedState, IsRefusedFromBytesAndFromAFile) {
    const Malformed& m = GetParam();
    auto parsed = PluginBridgeState::fromBytes(bytesOf(m.bytes));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind, Kind::fileMalformed);
    EXPECT_NE(parsed.error().message.find(m.message), std::string::npos) << parsed.error().message;

    tv3test::TempDir dir;
    const std::string path = dir / "s.tvst3";
    writeText(path, m.bytes);
    auto read = PluginBridgeState::readFile(path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, Kind::fileMalformed);
    EXPECT_NE(read.error().message.find(path), std::string::npos) << read.error().message;
    EXPECT_NE(read.error().message.find(m.message), std::string::npos) << read.error().message;
}

// Header faults read "not a settings file" and length faults read "damaged". "HeaderCutShort" is
// 26 bytes, one short of the header. "BodyShorterThanLengths" declares 4+4 = 8 bytes but holds 7.
// In "LengthsThatWrap", (2^64−1)+4 wraps to 3, which equals the body size, so only a check against
// wrapping refuses it.
INSTANTIATE_TEST_SUITE_P(
    Table, MalformedState,
    testing::Values(Malformed{"Empty", "", "not a settings file"},
                    Malformed{"MagicOnly", "TVST3STATE\n", "not a settings file"},
                    Malformed{"HeaderCutShort", withLengths(0, 0, "").substr(0, 26), "not a settings file"},
                    Malformed{"WrongMagic", "TVST3STATF\n" + withLengths(0, 0, "").substr(11), "not a settings file"},
                    Malformed{"SomethingElse", "RIFF....WAVEfmt and more bytes here", "not a settings file"},
                    Malformed{"BodyShorterThanLengths", withLengths(4, 4, "abcdefg"), "damaged"},
                    Malformed{"BodyLongerThanLengths", withLengths(4, 4, "abcdefghi"), "damaged"},
                    Malformed{"ComponentBeyondBody", withLengths(100, 0, "abc"), "damaged"},
                    // Lengths that add up to the body only by wrapping round 2^64.
                    Malformed{"LengthsThatWrap", withLengths(~std::uint64_t{0}, 4, "abc"), "damaged"},
                    Malformed{"HugeController", withLengths(0, ~std::uint64_t{0}, "abc"), "damaged"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StateFile, RoundTripsThroughAFileAndReplacesAnOldOneWhole) {
    tv3test::TempDir dir;
    const std::string path = dir / "s.tvst3";
    // The old content is not a state file, so the write must replace it whole rather than merge
    // with it.
    writeText(path, "old settings that are not even a state file");
    const PluginBridgeState state{Bytes(5000, 7), bytesOf("controller")};
    // writeFile returns an optional error, so an empty result means success.
    ASSERT_FALSE(state.writeFile(path));
    EXPECT_EQ(readText(path), std::string(reinterpret_cast<const char*>(state.toBytes().data()), state.toBytes().size()));
    auto back = PluginBridgeState::readFile(path);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, state);
    // Nothing but the file: the temporary one took its name.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
    // Exactly one entry means no temporary file was left beside the result.
    EXPECT_EQ(files, 1u);
}

TEST(StateFile, AFileTarvelWroteLoads) {
    tv3test::TempDir dir;
    const std::string path = dir / "old.tvst3";
    writeText(path, fileForm("SFXC component", "SFXK"));
    auto read = PluginBridgeState::readFile(path);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->component, bytesOf("SFXC component"));
    EXPECT_EQ(read->controller, bytesOf("SFXK"));
}

TEST(StateFile, UnreadableAndUnwritablePathsAreErrors) {
    tv3test::TempDir dir;
    auto missing = PluginBridgeState::readFile(dir / "none.tvst3");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, Kind::fileUnreadable);
    // The expected message is compared in full, path included.
    EXPECT_EQ(missing.error().message, "could not read the settings file " + (dir / "none.tvst3"));

    const PluginBridgeState state{bytesOf("c"), bytesOf("k")};
    // Two paths that cannot be written: one whose parent folders do not exist, and one that is the
    // directory itself.
    for (const std::string& path : {dir / "no/such/folder/s.tvst3", dir.path().string()}) {
        SCOPED_TRACE(path);
        auto failed = state.writeFile(path);
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->kind, Kind::fileUnwritable);
        EXPECT_EQ(failed->message, "could not write the settings file " + path);
    }
    // A failed write leaves no temporary file behind.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
    // Zero entries: neither failed write left a file of any kind in the directory.
    EXPECT_EQ(files, 0u);
}

} // namespace
