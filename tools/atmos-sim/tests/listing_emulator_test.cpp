// Listings by tag with their metadata and pages, and the child tags.
#include "support/sim_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

namespace {

using atmossim::ListOrder;
using simtest::Emulator;
using simtest::Headers;

// Collects the ids in document order by text search, without parsing the XML. An opening tag found
// at 100 with its closing tag at 154 gives 44 characters from 110 on, as the opening tag is 10
// long. Each opening tag needs its closing one.
std::vector<std::string> objectIds(const std::string& xml) {
  std::vector<std::string> ids;
  const std::string open = "<ObjectID>", close = "</ObjectID>";
  for (std::size_t p = xml.find(open); p != std::string::npos; p = xml.find(open, p + 1)) {
    const std::size_t e = xml.find(close, p);
    ids.push_back(xml.substr(p + open.size(), e - p - open.size()));
  }
  return ids;
}

class ListingTest : public ::testing::Test {
 protected:
  // Lets derived fixtures choose the options, which have to be known when the emulator is
  // constructed.
  explicit ListingTest(atmossim::Options options = atmossim::Options()) : emulator(options) {}

  // The body is always the three bytes abc, and the tests that look at listed sizes rely on that
  // 3. listable may hold several tags separated by commas.
  std::string create(const std::string& listable, const std::string& meta = "") {
    Headers h = {{"x-emc-listable-meta", listable}};
    if (!meta.empty()) h.emplace_back("x-emc-meta", meta);
    auto r = client.send("POST", "/rest/objects", h, std::string("abc"));
    EXPECT_EQ(r.status, 201);
    return simtest::locationId(r);
  }
  // more is taken by value, so the tag header can be added without touching the caller's headers.
  simtest::Response list(const std::string& tag, Headers more = {}) {
    more.emplace_back("x-emc-tags", tag);
    return client.send("GET", "/rest/objects", more);
  }
  simtest::Response children(const std::string& parent, Headers more = {}) {
    more.emplace_back("x-emc-tags", parent);
    return client.send("GET", "/rest/objects?listabletags", more);
  }
  // Creates one after another, so the returned ids are in creation order and can be compared with
  // a listing directly.
  std::vector<std::string> createMany(const std::string& tag, int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) ids.push_back(create(tag + "=1"));
    return ids;
  }
  // Follows the tokens in pages of 200; `between` runs after the first page.
  std::vector<std::string> listInPages(const std::string& tag, std::vector<std::size_t>* sizes,
                                       const std::function<void()>& between = nullptr) {
    std::vector<std::string> seen;
    std::string token;
    // Each page sends the token of the page before, and the first sends none. An empty token ends
    // the loop; the cap of 100 pages ends it when a server never stops handing out tokens.
    do {
      Headers h = {{"x-emc-limit", "200"}};
      if (!token.empty()) h.emplace_back("x-emc-token", token);
      auto r = list(tag, h);
      EXPECT_EQ(r.status, 200);
      // EXPECT does not leave the function, so an error answer has to end the loop here.
      if (r.status != 200) break;
      const auto ids = objectIds(r.body);
      sizes->push_back(ids.size());
      seen.insert(seen.end(), ids.begin(), ids.end());
      token = r.header("x-emc-token");
      // Runs when the token for the second page is already in hand, so whatever it changes happens
      // between two pages of one listing.
      if (sizes->size() == 1 && between) between();
    } while (!token.empty() && sizes->size() < 100);
    return seen;
  }

  Emulator emulator;
  simtest::Client client = emulator.client();
};

TEST_F(ListingTest, ListsTheObjectsCarryingExactlyTheTag) {
  const std::string lsu = create("is_lsu=1", "lsu_name=lsu1");
  // One object with two tags, next to a sibling under the same parent. Listing the tag ending in
  // 689 must find this one and not the sibling ending in 5.
  const std::string image = create("is_block_map/lsu1/689=lsu_name,is_block_map/39622/8760/abc=image_name");
  create("is_block_map/lsu1/5=lsu_name");

  auto r = list("is_lsu");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/xml");
  EXPECT_NE(r.body.find("<ListObjectsResponse xmlns=\"http://www.emc.com/cos/\">"), std::string::npos);
  EXPECT_EQ(objectIds(r.body), std::vector<std::string>{lsu});
  EXPECT_TRUE(r.header("x-emc-token").empty());
  EXPECT_EQ(r.body.find("<SystemMetadataList>"), std::string::npos);  // none asked for

  EXPECT_EQ(objectIds(list("is_block_map/lsu1/689").body), std::vector<std::string>{image});
  // A parent tag that no object carries itself: an empty listing, not 404.
  auto parent = list("is_block_map/lsu1");
  EXPECT_EQ(parent.status, 200);
  EXPECT_TRUE(objectIds(parent.body).empty());

  // is_block is the beginning of an existing name but no segment of its own, so it is as unknown
  // as a name never used.
  for (const char* unknown : {"is_lsu/lsu1", "is_block_map/lsu2", "is_block", "nothing"}) {
    auto missing = list(unknown);
    EXPECT_EQ(missing.status, 404) << unknown;
    EXPECT_EQ(missing.atmosCode(), 1003) << unknown;
  }
}

TEST_F(ListingTest, MetadataListsAndTheirRestrictions) {
  // image_name is both the value of the listable tag t and the name of a plain entry, so the
  // checks below tell names from values and listable from not.
  const std::string id = create("t=image_name", "image_name=img1,date=123,other=x");
  auto all = list("t", {{"x-emc-include-meta", "1"}});
  EXPECT_NE(all.body.find("<SystemMetadataList>"), std::string::npos);
  for (const char* name : {"objectid", "size", "ctime", "mtime", "atime", "itime", "uid",
                           "policyname", "nlink"})
    EXPECT_NE(all.body.find(std::string("<Name>") + name + "</Name>"), std::string::npos) << name;
  EXPECT_NE(all.body.find("<Metadata><Name>size</Name><Value>3</Value></Metadata>"), std::string::npos);
  EXPECT_NE(all.body.find("<Metadata><Name>uid</Name><Value>user1</Value></Metadata>"), std::string::npos);
  EXPECT_NE(all.body.find("<Metadata><Name>other</Name><Value>x</Value><Listable>false</Listable></Metadata>"),
            std::string::npos);
  EXPECT_NE(all.body.find("<Metadata><Name>t</Name><Value>image_name</Value><Listable>true</Listable></Metadata>"),
            std::string::npos);

  // Naming tags takes the place of the include-meta header. Entries not named are left out, and a
  // named one the object lacks, here missing, is skipped without an error.
  auto some = list("t", {{"x-emc-system-tags", "size"}, {"x-emc-user-tags", "image_name,date,missing"}});
  // Matches the list from its opening to its closing tag, so any further entry in it would fail
  // the test.
  EXPECT_NE(some.body.find("<SystemMetadataList><Metadata><Name>size</Name><Value>3</Value></Metadata></SystemMetadataList>"),
            std::string::npos) << some.body;
  EXPECT_NE(some.body.find("<UserMetadataList><Metadata><Name>image_name</Name><Value>img1</Value><Listable>false</Listable></Metadata>"
                           "<Metadata><Name>date</Name><Value>123</Value><Listable>false</Listable></Metadata></UserMetadataList>"),
            std::string::npos) << some.body;
  EXPECT_EQ(some.body.find("<Name>other</Name>"), std::string::npos);
}

TEST_F(ListingTest, ListedSizeFaultChangesOrDropsTheSize) {
  create("t=1");
  const Headers sized = {{"x-emc-system-tags", "size"}};
  // Without a fault the listing reports the true size, 3, which the faulted answers must not show.
  ASSERT_NE(list("t", sized).body.find("<Name>size</Name><Value>3</Value>"), std::string::npos);
  // A number beyond 32 bits, a text that is no number, and an empty text, which leaves the size
  // entry out altogether.
  for (const char* text : {"3000000000", "abc", ""}) {
    SCOPED_TRACE(text);
    atmossim::Fault f;
    f.kind = atmossim::FaultKind::ListedSize;
    // Method and path are not set, so the tag alone selects the listing.
    f.tag = "t";
    f.sizeText = text;
    emulator.server.injectFault(f);
    const std::string body = list("t", sized).body;
    EXPECT_EQ(body.find("<Name>size</Name><Value>3</Value>"), std::string::npos);
    // Compares two truth values: the entry is present exactly when the text is not empty.
    EXPECT_EQ(body.find("<Name>size</Name>") != std::string::npos, *text != '\0');
    if (*text) {
      EXPECT_NE(body.find(std::string("<Value>") + text + "</Value>"), std::string::npos);
    }
    // The fault alters the size only; the object itself remains listed.
    EXPECT_EQ(objectIds(body).size(), 1u);
  }
  // Over HTTPS, and used up after its count.
  ASSERT_EQ(client.control("POST", "/_sim/faults?kind=listedsize&tag=t&size=7").status, 200);
  // The first listing takes the fault and shows 7, the second is back to 3.
  EXPECT_NE(list("t", sized).body.find("<Name>size</Name><Value>7</Value>"), std::string::npos);
  EXPECT_NE(list("t", sized).body.find("<Name>size</Name><Value>3</Value>"), std::string::npos);
}

TEST_F(ListingTest, ValuesAreEscapedInXml) {
  // The value has the three characters that XML text must escape; a raw one would break the answer
  // for a real parser.
  create("t=1", "k=<a&b>");
  auto r = list("t", {{"x-emc-include-meta", "1"}});
  EXPECT_NE(r.body.find("<Value>&lt;a&amp;b&gt;</Value>"), std::string::npos);
}

TEST_F(ListingTest, PagesFollowTheToken) {
  const std::vector<std::string> created = createMany("bucket", 450);
  std::vector<std::size_t> pages;
  const std::vector<std::string> seen = listInPages("bucket", &pages);
  // 450 objects at 200 a page: the third page holds the remaining 50 and brings no token.
  EXPECT_EQ(pages, (std::vector<std::size_t>{200, 200, 50}));
  EXPECT_EQ(seen, created);  // creation order, none twice

  // A limit that is no number is refused as an invalid argument instead of falling back to a
  // default.
  auto bad = list("bucket", {{"x-emc-limit", "many"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.atmosCode(), 1002);
}

TEST_F(ListingTest, ChildTagsAreTheNextSegment) {
  create("is_block_map/lsu1/689=lsu_name");
  create("is_block_map/lsu1/5=lsu_name");
  // Adds two cases: the child 5 is now carried by two objects but must be named once, and 0
  // appears as a child although objects carry only the deeper tag below it.
  create("is_block_map/lsu1/5=lsu_name,is_block_map/lsu1/0/deeper=x");
  create("is_lsu=1");

  auto r = children("is_block_map/lsu1");
  EXPECT_EQ(r.status, 200);
  // Searches the raw header block, so the exact spelling of the header name and the separator
  // between tags are checked too.
  EXPECT_NE(r.rawHeaders.find("\r\nx-emc-listable-tags: 0, 5, 689\r\n"), std::string::npos)
      << r.rawHeaders;
  EXPECT_TRUE(r.header("x-emc-token").empty());
  EXPECT_EQ(children("is_block_map").header("x-emc-listable-tags"), "lsu1");
  // An empty parent asks for the top level, which gives first segments only.
  EXPECT_EQ(children("").header("x-emc-listable-tags"), "is_block_map, is_lsu");
  // A tag without children exists: an empty list.
  auto leaf = children("is_block_map/lsu1/689");
  EXPECT_EQ(leaf.status, 200);
  EXPECT_EQ(leaf.header("x-emc-listable-tags"), "");

  // lsu1/6 is the beginning of lsu1/689 as text, but tags are compared by whole segments, so it is
  // unknown.
  for (const char* unknown : {"is_block_map/lsu2", "is_block_map/lsu1/6", "is_block"}) {
    auto missing = children(unknown);
    EXPECT_EQ(missing.status, 404) << unknown;
    EXPECT_EQ(missing.atmosCode(), 1003) << unknown;
  }
}

TEST_F(ListingTest, TagsGoWithTheirObjects) {
  const std::string id = create("a/b=1");
  EXPECT_EQ(list("a/b").status, 200);
  // Adds a second tag to an existing object. The first stays, so the parent has two children
  // afterwards.
  ASSERT_EQ(client.send("POST", "/rest/objects/" + id + "?metadata/user",
                        {{"x-emc-listable-meta", "a/c=1"}}).status, 200);
  EXPECT_EQ(objectIds(list("a/c").body), std::vector<std::string>{id});
  EXPECT_EQ(children("a").header("x-emc-listable-tags"), "b, c");
  ASSERT_EQ(client.send("DELETE", "/rest/objects/" + id).status, 204);
  EXPECT_EQ(list("a/b").status, 404);
  // The parent a existed only through the tags below it and goes with the last object carrying
  // one, so the answer is 404 and not an empty list.
  EXPECT_EQ(children("a").status, 404);
}

class ListOrderTest : public ListingTest {
 protected:
  // Static because it is called to build the base class's argument, before the base exists.
  static atmossim::Options shuffled() {
    atmossim::Options o;
    o.listOrder = ListOrder::Shuffle;
    o.listSeed = 7;
    return o;
  }
  ListOrderTest() : ListingTest(shuffled()) {}
};

TEST_F(ListOrderTest, EveryOrderListsEachObjectOnceOverPages) {
  const std::vector<std::string> created = createMany("bucket", 450);
  const std::vector<std::string> reversed(created.rbegin(), created.rend());
  // The order the start options give, taken before the loop changes it. The shuffle7 row must
  // arrive at the same order again by setting the seed at run time.
  const std::vector<std::string> fromOptions = objectIds(list("bucket").body);
  // Created out of order, and with names that tell byte order from others: digits sort before
  // capitals, then the underscore, then small letters, and 10 comes before 9.
  for (const char* child : {"a", "9", "_", "B", "10"}) create(std::string("kids/") + child + "=1");

  const struct {
    const char* name;
    ListOrder order;
    std::uint64_t seed;
    const char* query;  // set over HTTPS when there is one
  } cases[] = {
      {"creation", ListOrder::Creation, 0, nullptr},
      {"reverse", ListOrder::Reverse, 0, "order=reverse"},
      {"shuffle7", ListOrder::Shuffle, 7, nullptr},
      {"shuffle8", ListOrder::Shuffle, 8, "order=shuffle&seed=8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.query) {
      ASSERT_EQ(client.control("POST", std::string("/_sim/order?") + c.query).status, 200);
    } else {
      emulator.server.setListOrder(c.order, c.seed);
    }
    // No limit is sent, so the 450 objects come in one answer, against which the paged listing is
    // compared.
    const std::vector<std::string> whole = objectIds(list("bucket").body);
    switch (c.order) {
      case ListOrder::Creation: EXPECT_EQ(whole, created); break;
      case ListOrder::Reverse: EXPECT_EQ(whole, reversed); break;
      case ListOrder::Shuffle:
        // Checks that each object is there exactly once. The two inequalities after it make sure
        // that the shuffle has really moved something.
        EXPECT_TRUE(std::is_permutation(whole.begin(), whole.end(), created.begin(), created.end()));
        EXPECT_NE(whole, created);
        EXPECT_NE(whole, reversed);
        // The same seed, the same order; another seed, another.
        EXPECT_EQ(whole == fromOptions, c.seed == 7);
        break;
    }
    std::vector<std::size_t> pages;
    // Pages have to join up to the same sequence as the single answer, whichever order is set.
    EXPECT_EQ(listInPages("bucket", &pages), whole);
    EXPECT_EQ(pages, (std::vector<std::size_t>{200, 200, 50}));
    // The listing order concerns objects only; child tags stay sorted by name.
    EXPECT_EQ(children("kids").header("x-emc-listable-tags"), "10, 9, B, _, a");

    // Between the first two pages: the object the token points at, one
    // already listed and one further on are deleted, and one is created.
    const std::string tag = std::string("churn/") + c.name;
    // A tag for each row, so the objects of earlier rows do not show up in this listing.
    createMany(tag, 450);
    const std::vector<std::string> before = objectIds(list(tag).body);
    ASSERT_EQ(before.size(), 450u);
    std::string added;
    pages.clear();
    std::vector<std::string> seen = listInPages(tag, &pages, [&] {
      // With pages of 200, index 200 is the first object of the second page, index 10 lies in the
      // page already received, and 350 is still to come. A failed ASSERT here leaves only the
      // lambda, not the test.
      for (std::size_t i : {200, 10, 350})
        ASSERT_EQ(client.send("DELETE", "/rest/objects/" + before[i]).status, 204);
      added = create(tag + "=1");
    });
    std::vector<std::string> expected = before;
    // The higher index goes first, as erasing 200 would move the other to 349. Index 10 stays in,
    // because it was listed before it was deleted; 448 ids remain.
    expected.erase(expected.begin() + 350);
    expected.erase(expected.begin() + 200);
    // Whether the new object still shows depends on the order: at the end in creation order,
    // before the token's place in reverse, anywhere in a shuffle. Once or not at all is right,
    // twice is not, and it is taken out before the comparison.
    EXPECT_LE(std::count(seen.begin(), seen.end(), added), 1);
    seen.erase(std::remove(seen.begin(), seen.end(), added), seen.end());
    EXPECT_EQ(seen, expected);
  }
}

TEST(ListOrderText, NamesAndASeed) {
  const struct {
    const char* text;
    bool ok;
    ListOrder order;
    std::uint64_t seed;
  } cases[] = {
      {"creation", true, ListOrder::Creation, 0},   {"reverse", true, ListOrder::Reverse, 0},
      {"shuffle", true, ListOrder::Shuffle, 0},     {"shuffle:7", true, ListOrder::Shuffle, 7},
      {"shuffle:0", true, ListOrder::Shuffle, 0},   {"shuffle:", false, {}, 0},
      {"shuffle:x", false, {}, 0},                  {"shuffle:-1", false, {}, 0},
      {"shuffle7", false, {}, 0},                   {"reverse:3", false, {}, 0},
      {"Reverse", false, {}, 0},                    {"", false, {}, 0},
  };
  for (const auto& c : cases) {
    ListOrder order = ListOrder::Reverse;
    // A value that no row expects, so a parser that leaves the seed alone for "creation" is
    // caught: it has to be set to 0.
    std::uint64_t seed = 99;
    ASSERT_EQ(atmossim::parseListOrder(c.text, &order, &seed), c.ok) << c.text;
    // For refused texts only the return value is checked, not what the outputs hold.
    if (!c.ok) continue;
    EXPECT_EQ(order, c.order) << c.text;
    EXPECT_EQ(seed, c.seed) << c.text;
  }
  Emulator emulator;
  auto client = emulator.client();
  // An unknown order, a seed that is no number, and a seed without an order are each refused.
  for (const char* bad : {"order=random", "order=shuffle&seed=x", "seed=3"})
    EXPECT_EQ(client.control("POST", std::string("/_sim/order?") + bad).status, 400) << bad;
}

class SmallPageListingTest : public ListingTest {
 protected:
  static atmossim::Options smallPages() {
    atmossim::Options o;
    // Two entries a page at most, so five entries take three pages without creating hundreds of
    // objects.
    o.maxPage = 2;
    return o;
  }
  SmallPageListingTest() : ListingTest(smallPages()) {}

  // A listing of objects by tag and one of child tags, each over five
  // entries (three pages), and what a page of each shows.
  struct PagedListing {
    const char* name;
    // path and tag select this listing when a fault is injected.
    std::string path, tag;
    // An empty token asks for the first page and sends no token header.
    std::function<simtest::Response(const std::string& token)> page;
    std::function<std::string(const simtest::Response&)> content;
  };
  // Also creates the entries, so it is called once in a test; a second call would add five more
  // objects to t. The functions hold a pointer to the fixture and are usable only while it lives.
  std::vector<PagedListing> pagedListings() {
    for (int i = 0; i < 5; ++i) create("t=1");
    for (const char* child : {"a", "b", "c", "d", "e"}) create(std::string("p/") + child + "=1");
    return {
        {"objects", "/rest/objects", "t",
         [this](const std::string& token) {
           return list("t", token.empty() ? Headers() : Headers{{"x-emc-token", token}});
         },
         [](const simtest::Response& r) {
           std::string ids;
           // Joins the ids into one string, so pages of both kinds of listing can be compared as
           // text.
           for (const std::string& id : objectIds(r.body)) ids += id + " ";
           return ids;
         }},
        {"child tags", "/rest/objects?listabletags", "p",
         [this](const std::string& token) {
           return children("p", token.empty() ? Headers() : Headers{{"x-emc-token", token}});
         },
         [](const simtest::Response& r) { return r.header("x-emc-listable-tags"); }},
    };
  }
};

TEST_F(SmallPageListingTest, TheStoreMayAnswerFewerThanAsked) {
  for (int i = 0; i < 5; ++i) create("t=1");
  // Asks for 200 and gets 2. A short page is therefore no sign of the end; only a missing token
  // is.
  auto first = list("t", {{"x-emc-limit", "200"}});
  EXPECT_EQ(objectIds(first.body).size(), 2u);
  EXPECT_FALSE(first.header("x-emc-token").empty());
  // Without a limit too: a lookup that reads only the first page still gets one.
  EXPECT_EQ(objectIds(list("t").body).size(), 2u);
}

TEST_F(SmallPageListingTest, ChildTagsPageWithTheToken) {
  // Created out of order, so that the pages show sorting by name and not by creation.
  for (const char* child : {"d", "a", "c", "e", "b"}) create(std::string("p/") + child + "=1");
  std::vector<std::string> pages;
  std::string token;
  do {
    Headers h;
    if (!token.empty()) h.emplace_back("x-emc-token", token);
    auto r = children("p", h);
    ASSERT_EQ(r.status, 200);
    pages.push_back(r.header("x-emc-listable-tags"));
    // As with object listings, an empty token means done; the loop's limit of ten pages guards
    // against a token that never ends.
    token = r.header("x-emc-token");
  } while (!token.empty() && pages.size() < 10);
  EXPECT_EQ(pages, (std::vector<std::string>{"a, b", "c, d", "e"}));
}

TEST_F(SmallPageListingTest, RepeatTokenAnswersTheRequestsOwnToken) {
  const std::vector<PagedListing> cases = pagedListings();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both pages are fetched before the fault is set, as the yardstick for what the faulted
    // answers should contain.
    const auto first = c.page("");
    const auto second = c.page(first.header("x-emc-token"));
    ASSERT_FALSE(first.header("x-emc-token").empty());
    ASSERT_FALSE(second.header("x-emc-token").empty());

    atmossim::Fault f;
    f.kind = atmossim::FaultKind::RepeatToken;
    f.method = "GET";
    f.path = c.path;
    f.tag = c.tag;
    // One for each of the three faulted pages below: the first without a token, the first again by
    // its start token, and the second.
    f.count = 3;
    emulator.server.injectFault(f);
    // The first page comes with a token that asks for the first page again.
    auto r = c.page("");
    EXPECT_EQ(c.content(r), c.content(first));
    const std::string start = r.header("x-emc-token");
    EXPECT_FALSE(start.empty());
    // The content is right but the token does not move on, so a client that follows it blindly
    // would read this page for ever.
    r = c.page(start);
    EXPECT_EQ(c.content(r), c.content(first));
    EXPECT_EQ(r.header("x-emc-token"), start);
    // A token from the middle is answered with the correct second page and then with that same
    // token, not the one for the third.
    r = c.page(first.header("x-emc-token"));
    EXPECT_EQ(c.content(r), c.content(second));
    EXPECT_EQ(r.header("x-emc-token"), first.header("x-emc-token"));
    // Used up: the start token is an ordinary first page now.
    r = c.page(start);
    EXPECT_EQ(c.content(r), c.content(first));
    // The token moves on again, just as it did before the fault was set.
    EXPECT_EQ(r.header("x-emc-token"), first.header("x-emc-token"));
  }

  // Over HTTPS; a request that is no listing is answered as usual.
  ASSERT_EQ(client.control("POST", "/_sim/faults?kind=repeattoken&method=GET&count=2").status, 200);
  EXPECT_EQ(list("t", {{"x-emc-token", "3"}}).header("x-emc-token"), "3");
  // The request matches the fault by its method and still gets its normal answer, without a token
  // header.
  auto service = client.send("GET", "/rest/service");
  EXPECT_EQ(service.status, 200);
  EXPECT_TRUE(service.header("x-emc-token").empty());
}


TEST_F(SmallPageListingTest, FreshTokenHandsOutTheFirstPageWithANewToken) {
  const std::vector<PagedListing> cases = pagedListings();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto first = c.page("");
    atmossim::Fault f;
    f.kind = atmossim::FaultKind::FreshToken;
    f.method = "GET";
    f.path = c.path;
    f.tag = c.tag;
    f.count = 3;
    emulator.server.injectFault(f);
    std::set<std::string> tokens;
    std::string token = first.header("x-emc-token");
    // Each round sends the token received last and still gets the first page. The tokens differ
    // from each other, so comparing a token with the previous one does not reveal the loop; the
    // repeated content does.
    for (int i = 0; i < 3; ++i) {
      const auto r = c.page(token);
      EXPECT_EQ(c.content(r), c.content(first));
      token = r.header("x-emc-token");
      // insert reports false in second for a token already handed out.
      EXPECT_TRUE(tokens.insert(token).second) << token;
    }
    // Used up: a token the fault handed out is no token of the store.
    EXPECT_EQ(c.page(token).status, 400);
  }
}

}  // namespace
