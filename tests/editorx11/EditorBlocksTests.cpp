// Audio blocks while the editor is open: the helper runs blocks on its
// request thread and the editor on its main thread, side by side. The panel
// still draws and counts the user's edits while blocks come one after
// another, every block comes through whole, and an edit made in the editor
// reaches the next block (the fixture's output is its input times twice its
// Level, which the view's edit moves from 0.5 to 0.25).
#include "editorx11/EditorX11Harness.h"

namespace editorx11 {
namespace {

TEST_F(EditorX11Test, BlocksRunWhileTheEditorDrawsAndCountsEdits) {
    ASSERT_TRUE(startWith("x11_view"));
    ASSERT_FALSE(openEditor(std::vector<double>{100, 200, 300, 200}).message.error);
    const std::optional<Panel> panel = waitPanel();
    ASSERT_TRUE(panel);
    ASSERT_TRUE(waitPainted(panel->window));
    const std::optional<XRect> at = xc.geometry(panel->window);
    ASSERT_TRUE(at);

    constexpr int kFrames = 64;
    const std::vector<std::vector<float>> signal = sessiontest::testSignal(2, kFrames);
    std::vector<std::vector<float>> halved = signal;
    for (auto& channel : halved)
        for (float& s : channel) s *= 0.5f;
    const std::vector<std::uint8_t> block = sessiontest::bytesOf(signal, kFrames);
    const std::vector<std::uint8_t> afterEdit = sessiontest::bytesOf(halved, kFrames);
    auto runBlocks = [&](int count, const std::vector<std::uint8_t>& expected) {
        for (int i = 0; i < count; ++i) {
            const Reply r = sessiontest::call(helper(), sessiontest::processRequest(kFrames), block);
            ASSERT_FALSE(r.message.error) << "block " << i << ": " << *r.message.error;
            ASSERT_EQ(r.payload, expected) << "block " << i;
        }
    };
    runBlocks(50, block);

    // The first click makes the view's edit while blocks keep coming: each
    // block is whole, at the old Level or the new one, and once one has the
    // new Level every later one does.
    xc.click(at->x + at->width / 2, at->y + at->height / 2);
    bool edited = false;
    for (int i = 0; i < 50; ++i) {
        const Reply r = sessiontest::call(helper(), sessiontest::processRequest(kFrames), block);
        ASSERT_FALSE(r.message.error) << "block " << i << ": " << *r.message.error;
        if (edited) {
            ASSERT_EQ(r.payload, afterEdit) << "block " << i << " went back to the old Level";
        } else if (r.payload != block) {
            ASSERT_EQ(r.payload, afterEdit) << "block " << i << " is neither";
        }
        edited = edited || r.payload == afterEdit;
    }
    // Once the helper has counted the click and the view's edit, the very
    // next block has the new Level.
    EXPECT_EQ(editsUntil(2), 2);
    EXPECT_EQ(logged("edit"), 1);
    runBlocks(1, afterEdit);

    // Two more clicks, each landing while the helper is busy with the
    // blocks after it; the view edits only on the first.
    for (int i = 1; i < 3; ++i) {
        xc.click(at->x + at->width / 2 + 20 * i, at->y + at->height / 2);
        runBlocks(50, afterEdit);
    }
    EXPECT_EQ(editsUntil(2), 2);
    EXPECT_EQ(logged("edit"), 1);
    runBlocks(20, afterEdit);
    EXPECT_TRUE(waitPainted(panel->window));
    quitCleanly();
}

} // namespace
} // namespace editorx11
