/*
 * Checks that the XML library can be started from several threads at once and that its UTF-16 text
 * becomes UTF-8.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <xercesc/util/XMLString.hpp>

#include "Dom.h"

using Qstr::Plugin::Common::Dom;

TEST(DomTest, InitializeOnceFromManyThreads) {
    // Filled with -2 so that a thread that never stored its answer is noticed.
    std::vector<int> results(8, -2);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
        // Each thread writes only its own element, and the joins come before the reading, so no
        // lock is needed.
        threads.emplace_back([&results, i] { results[i] = Dom::instance().initialize(); });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (int r : results) {
        EXPECT_EQ(r, 0);
    }
    EXPECT_EQ(&Dom::instance(), &Dom::instance());
}

TEST(DomTest, XmlChToString) {
    ASSERT_EQ(Dom::instance().initialize(), 0);
    EXPECT_EQ(Dom::xmlChToString(nullptr), "");
    const XMLCh empty[] = {0};
    EXPECT_EQ(Dom::xmlChToString(empty), "");
    XMLCh* ascii = xercesc::XMLString::transcode("size:211");
    EXPECT_EQ(Dom::xmlChToString(ascii), "size:211");
    xercesc::XMLString::release(&ascii);
    // e-acute, euro sign, a character outside the basic plane, a lone surrogate.
    const XMLCh wide[] = {0x00E9, 0x20AC, 0xD83D, 0xDE00, 0xDC00, 'x', 0};
    // The surrogate pair D83D DE00 becomes one four-byte character, and the lone DC00 becomes the
    // replacement character EF BF BD.
    EXPECT_EQ(Dom::xmlChToString(wide), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBDx");
}
