// The editor calls on an X server of the test's own: the X11 view fixture's
// editor opens, comes forward and closes, and "status" follows it.
#include "sessionapi/SessionApiSupport.h"

#include "plugins/x11view/X11ViewIds.h"
#include "support/XvfbDisplay.h"

#include <gtest/gtest.h>

namespace sessionapitest {
namespace {

TEST(EditorOnADisplay, OpensComesForwardClosesAndStatusFollows) {
    tv3test::XvfbDisplay display;
    ASSERT_TRUE(display.ok()) << display.error();
    PluginBridgeOpenOptions open;
    open.path = fixture("x11_view");
    open.cid = x11viewfx::kEffectCid;
    open.wantsEditor = true;
    auto session = PluginBridgeSession::open(TV3_HELPER_PATH, open);
    ASSERT_TRUE(session) << session.error().message;
    EXPECT_TRUE(session->facts().hasEditor);

    ASSERT_FALSE(session->openEditor("Level", std::array<double, 4>{100, 200, 300, 200}));
    auto opened = session->status();
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_TRUE(opened->editorOpen);
    EXPECT_FALSE(session->raiseEditor());
    ASSERT_FALSE(session->closeEditor());
    auto closed = session->status();
    ASSERT_TRUE(closed) << closed.error().message;
    EXPECT_FALSE(closed->editorOpen);
    // Again, centred: no anchor.
    ASSERT_FALSE(session->openEditor("Level again"));
    auto again = session->status();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->editorOpen);
    EXPECT_TRUE(session->quit(10).exitedWith(0));
}

} // namespace
} // namespace sessionapitest
