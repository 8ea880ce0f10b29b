/*
 * Checks two readers of the XML that the store returns. AtmosXmlParser turns a body into a
 * document, which its getters then search for objects, LSU names, errors and the version;
 * ListingReader reads a listing into entries without that document and must agree with it. Small
 * builders assemble the bodies, and most tests parse first and then ask. A failed parse has to
 * leave the reader empty, whatever it held before. Large or deeply nested bodies run on a thread
 * with a small stack, so that recursion or unlimited growth would show.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "AtmosXmlParser.h"
#include "Dom.h"
#include "qel_log.h"
#include "sts_status.h"

namespace {

// This and the builders below insert their arguments as they are, without escaping. Tests rely on
// that to pass in markup, entity references and CDATA sections.
std::string object(const std::string& inner) { return "<Object>" + inner + "</Object>"; }

std::string listing(const std::string& objects) {
    // The XML declaration must be the very first text of the body. The default namespace applies
    // to all elements inside, so the parser has to find names such as Object although they belong
    // to a namespace.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<ListObjectsResponse xmlns=\"http://www.emc.com/cos/\">\n" +
           objects + "\n</ListObjectsResponse>";
}

std::string meta(const std::string& name, const std::string& value) {
    // The Listable element is there as in a real entry; the readers have to pass over it.
    return "<Metadata><Name>" + name + "</Name><Value>" + value + "</Value><Listable>false</Listable></Metadata>";
}

std::string systemList(const std::string& entries) { return "<SystemMetadataList>" + entries + "</SystemMetadataList>"; }
std::string userList(const std::string& entries) { return "<UserMetadataList>" + entries + "</UserMetadataList>"; }

// Runs work on a thread with a 1 MiB stack, as small as a host's worker
// threads may have.
void onSmallStack(const std::function<void()>& work) {
    pthread_attr_t attributes;
    // ASSERT_EQ returns from the enclosing function, which is possible because this one returns
    // void.
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 1 << 20), 0);
    pthread_t thread;
    // A lambda without captures converts to the plain function pointer that pthread_create takes,
    // so the work has to travel through the void pointer.
    auto run = [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
    };
    // The const_cast serves the void pointer alone; the thread casts it back to const before the
    // call.
    ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&work)), 0);
    // The thread uses work through a pointer to the caller's object, so this function must not
    // return before the thread has ended.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

// inner wrapped in levels elements "a".
std::string nested(size_t levels, const std::string& inner) {
    std::string text;
    // One level takes 7 characters, 3 for "<a>" and 4 for "</a>", so 1000000 levels make a body of
    // about 7 MB.
    text.reserve(levels * 7 + inner.size());
    for (size_t i = 0; i < levels; ++i) text += "<a>";
    text += inner;
    for (size_t i = 0; i < levels; ++i) text += "</a>";
    return text;
}

ObjectId firstObject(const std::string& body) {
    AtmosXmlParser parser;
    // EXPECT and not ASSERT, because ASSERT cannot return from a function that has a result. After
    // a failed parse the caller gets an empty ObjectId.
    EXPECT_EQ(parser.parse(body.c_str()), 0) << body;
    // The parser and its document end with this call, so the ObjectId has to hold its own copies
    // of the texts.
    return parser.getObjectId();
}

}  // namespace

TEST(AtmosXmlParserTest, FirstObjectOfAListing) {
    const std::string body = listing(
        object("\n  <ObjectID>4ee696e4a11f549604f0b753939bed0501310c023a4f</ObjectID>\n  " +
               systemList(meta("objectid", "x") + meta("size", "211") + meta("mtime", "0")) + "\n  " +
               userList(meta("lsu_name", "lsu1") + meta("image_name", "img") + meta("policy", "pol") +
                        meta("date", "d") + meta("full_date", "fd") + meta("format", "f") + meta("DPA_Id", "di") +
                        meta("DPA_Version", "dv") + meta("master_server", "m") + meta("client", "c") +
                        meta("SLP_name", "s") + meta("saveas", "1") + meta("flags", "2") + meta("status", "33") +
                        meta("backup_time", "1370509507") + meta("copy_number", "5") + meta("stream_number", "6") +
                        meta("image_type", "7") + meta("fragment_number", "8") + meta("instance_number", "9") +
                        meta("image_size", "8589934592") + meta("unknown", "u"))) +
        object("<ObjectID>second</ObjectID>" + systemList(meta("size", "5"))));
    // The body has two objects, and the size must come from the first: 211, not 5. The "objectid"
    // entry in the system list must not replace the ObjectID element, and the "unknown" entry must
    // be passed over.
    const ObjectId id = firstObject(body);
    EXPECT_EQ(id.getId(), "4ee696e4a11f549604f0b753939bed0501310c023a4f");
    EXPECT_EQ(id.getSize(), 211u);
    EXPECT_EQ(id.getLsuName(), "lsu1");
    EXPECT_EQ(id.getImageName(), "img");
    EXPECT_EQ(id.getPolicy(), "pol");
    EXPECT_EQ(id.getDate(), "d");
    EXPECT_EQ(id.getFullDate(), "fd");
    EXPECT_EQ(id.getFormat(), "f");
    EXPECT_EQ(id.getDpaId(), "di");
    EXPECT_EQ(id.getDpaVersion(), "dv");
    EXPECT_EQ(id.getMasterServer(), "m");
    EXPECT_EQ(id.getClient(), "c");
    EXPECT_EQ(id.getSlpName(), "s");
    EXPECT_EQ(id.getSaveAs(), 1u);
    EXPECT_EQ(id.getFlags(), 2u);
    EXPECT_EQ(id.getStatus(), 33u);
    EXPECT_EQ(id.getBackupTime(), 1370509507u);
    EXPECT_EQ(id.getCopyNumber(), 5u);
    EXPECT_EQ(id.getStreamNumber(), 6u);
    EXPECT_EQ(id.getImageType(), 7u);
    EXPECT_EQ(id.getFragmentNumber(), 8u);
    EXPECT_EQ(id.getInstanceNumber(), 9u);
    // Above the 32-bit range, kept whole.
    EXPECT_EQ(id.getImageSize(), 8589934592u);
}

TEST(AtmosXmlParserTest, SystemMetadataCases) {
    struct Case {
        const char* what;
        std::string inner;
        const char* id;
        uint64_t size;
    };
    // The id is taken only if the object has a system metadata list, and an empty list is enough.
    // Names are compared without trimming, so " size" is skipped and the later 30 is read. Entries
    // wrapped in another element do not count: of 9 and 4, the 4 is direct.
    const Case cases[] = {
        {"no system metadata list: no id even with ObjectID", "<ObjectID>abc</ObjectID>", "", 0},
        {"no size entry", "<ObjectID>abc</ObjectID>" + systemList(meta("mtime", "7")), "abc", 0},
        {"two size entries: the first counts",
         "<ObjectID>abc</ObjectID>" + systemList(meta("size", "10") + meta("size", "20")), "abc", 10},
        {"size name with a blank is another name",
         "<ObjectID>abc</ObjectID>" + systemList(meta(" size", "10") + meta("size", "30")), "abc", 30},
        {"empty ObjectID passed over for a later one",
         "<ObjectID></ObjectID><ObjectID/><Extra><ObjectID>later</ObjectID></Extra>" + systemList(""), "later", 0},
        {"Metadata only as direct children",
         "<ObjectID>abc</ObjectID>" + systemList("<!-- c --><Other>" + meta("size", "9") + "</Other>" +
                                                 meta("size", "4")),
         "abc", 4},
        {"id after the lists", systemList(meta("size", "3")) + "<ObjectID>late</ObjectID>", "late", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The user list is added to every case, so a policy that goes missing shows that the state
        // of the system list has leaked into the reading of user metadata.
        const ObjectId id = firstObject(listing(object(c.inner + userList(meta("policy", "p")))));
        EXPECT_EQ(id.getId(), c.id);
        EXPECT_EQ(id.getSize(), c.size);
        // User metadata is read whatever the system list holds.
        EXPECT_EQ(id.getPolicy(), "p");
    }
}

TEST(AtmosXmlParserTest, NumberReading) {
    struct Case {
        const char* value;
        uint32_t flags;
        uint64_t imageSize;
    };
    // Reading skips leading blanks and stops at the first character that is no digit. It is done
    // in 64 bits and then cut for flags: 4294967296 is 2^32, whose low 32 bits are 0. A number too
    // large for 64 bits becomes the maximum, all ones, and so does "-1"; cut to 32 bits, both give
    // 4294967295.
    const Case cases[] = {
        {"42", 42, 42},
        {"  42", 42, 42},
        {"42abc", 42, 42},
        {"abc", 0, 0},
        {"", 0, 0},
        {"-1", 4294967295u, 18446744073709551615u},
        {"4294967296", 0, 4294967296u},
        {"99999999999999999999999", 4294967295u, 18446744073709551615u},
        {"+7", 7, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // These objects have no id and no system list, yet their user metadata must still be read.
        const ObjectId id = firstObject(listing(object(userList(meta("flags", c.value) + meta("image_size", c.value)))));
        EXPECT_EQ(id.getFlags(), c.flags);
        EXPECT_EQ(id.getImageSize(), c.imageSize);
    }
}

TEST(AtmosXmlParserTest, UserMetadataEdgeCases) {
    // User entries follow the opposite rule to size: the last one of a name counts, even if it is
    // empty. An entry without a name changes nothing, and a name without a Value element reads as
    // empty text.
    const ObjectId id = firstObject(listing(object(
        userList(meta("", "ignored") + meta("policy", "first") + meta("policy", "second") + meta("status", "5") +
                 meta("status", "") + meta("date", "x") + meta("date", "") + meta("client", "  blanks kept ") +
                 "<Metadata><Name>format</Name></Metadata>" + "<Metadata><Value>v</Value></Metadata>"))));
    EXPECT_EQ(id.getPolicy(), "second");  // a later entry overwrites
    EXPECT_EQ(id.getStatus(), 0u);        // an empty value is 0
    EXPECT_EQ(id.getDate(), "");          // and an empty text
    EXPECT_EQ(id.getClient(), "  blanks kept ");
    EXPECT_EQ(id.getFormat(), "");
    // No ObjectID and no system list were given, so filled user fields do not make an object with
    // an id.
    EXPECT_TRUE(id.isIdEmpty());
}

TEST(AtmosXmlParserTest, NoObjectGivesNewObjectId) {
    const ObjectId id = firstObject(listing(""));
    EXPECT_TRUE(id.isIdEmpty());
    EXPECT_EQ(id.getSize(), 0u);
}

TEST(AtmosXmlParserTest, PageIsAppendedToTheList) {
    // The list starts with two objects, as it would after an earlier page; the call must add
    // behind them and leave them as they are.
    std::vector<ObjectId> objects = {ObjectId("a"), ObjectId("b")};
    AtmosXmlParser parser;
    ASSERT_EQ(parser.parse(listing(object("<ObjectID>o1</ObjectID>" + systemList(meta("size", "1")) +
                                          userList(meta("image_name", "i1") + meta("lsu_name", "l") +
                                                   meta("image_size", "100") + meta("saveas", "3") +
                                                   meta("client", "not read in lists"))) +
                                   object(userList(meta("image_name", "no id"))) +
                                   object("<ObjectID>o3</ObjectID>" + systemList(meta("size", "3"))))
                               .c_str()),
              0);
    // The result is the length of the whole list, not the number added: 2 that were there plus 3
    // from the page.
    EXPECT_EQ(parser.getObjectIdList(objects), 5u);
    ASSERT_EQ(objects.size(), 5u);
    EXPECT_EQ(objects[0].getId(), "a");
    EXPECT_EQ(objects[1].getId(), "b");
    EXPECT_EQ(objects[2].getId(), "o1");
    EXPECT_EQ(objects[2].getSize(), 1u);
    EXPECT_EQ(objects[2].getImageName(), "i1");
    EXPECT_EQ(objects[2].getLsuName(), "l");
    EXPECT_EQ(objects[2].getImageSize(), 100u);
    EXPECT_EQ(objects[2].getSaveAs(), 3u);
    // Called with one argument, the list reader takes fewer user fields than getObjectId does;
    // client is one that it leaves out.
    EXPECT_EQ(objects[2].getClient(), "");
    // An object without an id keeps its place, so positions in the list still match those in the
    // page.
    EXPECT_TRUE(objects[3].isIdEmpty());
    EXPECT_EQ(objects[3].getImageName(), "no id");
    EXPECT_EQ(objects[4].getId(), "o3");
    EXPECT_EQ(objects[4].getSize(), 3u);
}

TEST(AtmosXmlParserTest, LsuNames) {
    std::vector<std::string> names = {"old"};
    AtmosXmlParser parser;
    ASSERT_EQ(parser.parse(listing(object(userList(meta("lsu_name", "lsu1"))) + object(userList(meta("other", "x"))) +
                                   object(userList(meta("lsu_name", "lsu2") + meta("lsu_name", "lsu3"))) +
                                   object("<ObjectID>x</ObjectID>"))
                               .c_str()),
              0);
    // Again the length of the whole vector: "old" plus three names. Objects without an lsu_name
    // add nothing, while the one with two entries adds both.
    EXPECT_EQ(parser.getLSUNameList(names), 4u);
    EXPECT_EQ(names, (std::vector<std::string>{"old", "lsu1", "lsu2", "lsu3"}));
}

TEST(AtmosXmlParserTest, ErrorDocuments) {
    struct Case {
        const char* body;
        int32_t code;
        const char* message;
    };
    // The code is read like the numbers above, so " 1032x" gives 1032 and "none" gives 0. An Error
    // without a Message gives an empty text; the fallback text appears when there is no Error at
    // all. The Error need not be the root, as the Wrap case shows.
    const Case cases[] = {
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>1003</Code><Message>The requested object was not "
         "found.</Message></Error>",
         1003, "The requested object was not found."},
        {"<Error><Code>1003</Code></Error>", 1003, ""},
        {"<Error><Code> 1032x</Code><Message></Message></Error>", 1032, ""},
        {"<Error><Code>none</Code><Message>m</Message></Error>", 0, "m"},
        {"<ListObjectsResponse/>", 0, "No error message found"},
        {"<Wrap xmlns=\"http://www.emc.com/cos/\"><Error><Code>1040</Code><Message>busy</Message></Error></Wrap>", 1040,
         "busy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        AtmosXmlParser parser;
        EXPECT_EQ(parser.parse(c.body), 0);
        EXPECT_EQ(parser.getErrorCode(), c.code);
        // A code of 0 does not mean that there was no error: for "none" the message is still "m".
        EXPECT_EQ(parser.getErrorMessage(), c.message);
    }
}

TEST(AtmosXmlParserTest, ServiceVersion) {
    AtmosXmlParser parser;
    ASSERT_EQ(parser.parse("<Service><Version><Atmos>2.1.4</Atmos></Version></Service>"), 0);
    EXPECT_EQ(parser.getAtmosVersion(), "2.1.4");
    // The search goes below the direct children: Atmos is inside Version here and is still found.
    EXPECT_EQ(parser.getRootChildText("Atmos"), "2.1.4");
    // The second parse on the same parser replaces the first document, so the old version must not
    // be returned.
    ASSERT_EQ(parser.parse("<Service><Other/></Service>"), 0);
    EXPECT_EQ(parser.getAtmosVersion(), "");
}

TEST(AtmosXmlParserTest, UnparsableBodyReadsAsEmptyDocument) {
    // These fail in different ways: no content, plain text, an unclosed root, crossed tags, and a
    // declaration without a root element.
    const char* bodies[] = {"", "not xml", "<Error><Code>1003</Code>", "<a></b>", "<?xml version=\"1.0\"?>"};
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        AtmosXmlParser parser;
        // A document of an earlier parse must not survive a failed one.
        ASSERT_EQ(parser.parse("<Error><Code>1001</Code><Message>m</Message></Error>"), 0);
        EXPECT_EQ(parser.parse(body), STS_ENOTSUP);
        EXPECT_TRUE(parser.getObjectId().isIdEmpty());
        std::vector<ObjectId> objects;
        EXPECT_EQ(parser.getObjectIdList(objects), 0u);
        std::vector<std::string> names;
        EXPECT_EQ(parser.getLSUNameList(names), 0u);
        EXPECT_EQ(parser.getErrorCode(), 0);
        EXPECT_EQ(parser.getErrorMessage(), "No error message found");
        EXPECT_EQ(parser.getAtmosVersion(), "");
        // A null start means the whole document; with no document the search gives null.
        EXPECT_EQ(parser.findElement(nullptr, "Error"), nullptr);
    }
    // A parser that has never parsed must answer like one whose parse failed.
    AtmosXmlParser unused;
    EXPECT_EQ(unused.getErrorCode(), 0);
    EXPECT_EQ(unused.getErrorMessage(), "No error message found");
}

TEST(AtmosXmlParserTest, ExternalEntitiesAreNotFetched) {
    const std::string path = ::testing::TempDir() + "qel_xml_entity.txt";
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("secret-content", file);
    // Closing flushes the text to disk. The file has to be there and readable, since otherwise a
    // missing text in the result would prove nothing.
    std::fclose(file);
    const std::string body = "<!DOCTYPE Error [<!ENTITY x SYSTEM \"file://" + path +
                             "\">]><Error><Code>1</Code><Message>&x;</Message></Error>";
    AtmosXmlParser parser;
    // The status is not checked: the test asks just that the file's content stays out, whether the
    // body is refused or the entity is left empty.
    parser.parse(body.c_str());
    xercesc::DOMElement* message = parser.findElement(nullptr, "Message");
    // Null if the body was refused, in which case there is no text that could hold the content.
    if (message != nullptr) {
        EXPECT_EQ(Qstr::Plugin::Common::Dom::xmlChToString(message->getTextContent()).find("secret-content"),
                  std::string::npos);
    }
    std::remove(path.c_str());
}

TEST(AtmosXmlParserTest, ElementSearches) {
    AtmosXmlParser parser;
    ASSERT_EQ(parser.parse("<r><a><b>one</b></a><b>two</b><c><b></b><b>three</b></c></r>"), 0);
    // The first b inside c is empty and the second holds "three", so the two kinds of search can
    // be told apart below.
    xercesc::DOMElement* c = parser.findElement(nullptr, "c");
    ASSERT_NE(c, nullptr);
    // The search stays below its start; the a beside c must not be found.
    EXPECT_EQ(parser.findElement(c, "a"), nullptr);
    EXPECT_NE(parser.findElement(c, "b"), nullptr);
    // findElement accepts the empty b, but getElementText goes on to the first b that has text.
    EXPECT_EQ(parser.getElementText(c, "b"), "three");
    EXPECT_EQ(parser.getElementText(parser.findElement(nullptr, "r"), "b"), "one");
    EXPECT_EQ(parser.getElementText(c, "missing"), "");
    EXPECT_EQ(parser.findElement(nullptr, "B"), nullptr);  // names match with case
}

TEST(AtmosXmlParserTest, SizeLinesGoToTheLogFile) {
    FILE* capture = std::tmpfile();
    ASSERT_NE(capture, nullptr);
    // The log file and threshold are globals shared with other tests, so their old values are kept
    // and put back.
    FILE* previousFile = logFile;
    const int previousThreshold = logThreshold;
    logFile = capture;
    logThreshold = 5;

    // The image size is written as printf conversions. It has to arrive in the log as the number 0
    // and never be used as a format.
    const std::string body =
        listing(object("<ObjectID>o</ObjectID>" + systemList(meta("size", "211")) + userList(meta("image_size", "%s%n"))));
    {
        AtmosXmlParser parser;
        ASSERT_EQ(parser.parse(body.c_str()), 0);
        parser.getObjectId();
        std::vector<ObjectId> objects;
        parser.getObjectIdList(objects);
    }
    // Put back before the temporary file is closed, so that the log never points to a closed
    // stream.
    logFile = previousFile;
    logThreshold = previousThreshold;

    // C requires a repositioning call between writing and reading on the same stream; this one
    // also goes back to the first line.
    std::rewind(capture);
    std::string text;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, capture) != nullptr) {
        text += buffer;
    }
    std::fclose(capture);
    // Both getters write one line for the object size, 211, and one for the image size, 0. The
    // name in brackets tells which getter wrote the line.
    EXPECT_NE(text.find("[getObjectId]size:211\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[getObjectId]size:0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[getObjectIdList]size:211\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[getObjectIdList]size:0\n"), std::string::npos) << text;
}

TEST(AtmosXmlParserTest, HostileBodies) {
    // One internal entity of 100 KB referenced 40000 times: 4 GB of text,
    // yet below any count of expansions.
    std::string bomb = "<!DOCTYPE Error [<!ENTITY e \"" + std::string(100000, 'x') + "\">]><Error><Message>";
    // A reference takes 3 characters, so the body stays near 220 KB while its full expansion would
    // be 100000 times 40000 characters. A limit on the number of expansions alone would not stop
    // it.
    for (int i = 0; i < 40000; ++i) bomb += "&e;";
    bomb += "</Message></Error>";

    struct Case {
        const char* what;
        std::string body;
        int status;
        int32_t code;
        const char* message;
    };
    // In 1 MiB of stack, 100000 levels leave about 10 bytes for each and 1000000 levels about one,
    // so neither parsing nor searching can use a call per level. A document type declaration is
    // refused wherever it stands, even without entities; the same characters inside CDATA are
    // plain text and must pass.
    const Case cases[] = {
        {"message below 100000 levels", "<Error><Code>1003</Code>" + nested(100000, "<Message>deep</Message>") + "</Error>",
         0, 1003, "deep"},
        {"1000000 levels without a message", "<Error><Code>1040</Code>" + nested(1000000, "") + "</Error>", 0, 1040, ""},
        {"entity bomb", bomb, STS_ENOTSUP, 0, "No error message found"},
        {"internal subset without entities", "<!DOCTYPE Error [<!ELEMENT Error ANY>]><Error><Code>1</Code></Error>",
         STS_ENOTSUP, 0, "No error message found"},
        {"external DTD after the declaration",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE Error SYSTEM \"error.dtd\"><Error><Code>1</Code></Error>", STS_ENOTSUP, 0,
         "No error message found"},
        {"declaration after a comment", "<!-- x --><!DOCTYPE Error><Error><Code>1</Code></Error>", STS_ENOTSUP, 0,
         "No error message found"},
        {"declaration text inside CDATA is only text",
         "<Error><Code>1003</Code><Message><![CDATA[<!DOCTYPE x>]]></Message></Error>", 0, 1003, "<!DOCTYPE x>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The parser is created inside the thread's work, so its destruction, which frees the deep
        // document, also has to fit in the small stack.
        onSmallStack([&] {
            AtmosXmlParser parser;
            // A refusal must hold for every parse of a parser, and leave no
            // document of an earlier one.
            ASSERT_EQ(parser.parse("<Error><Code>1001</Code><Message>m</Message></Error>"), 0);
            EXPECT_EQ(parser.parse(c.body.c_str()), c.status);
            EXPECT_EQ(parser.getErrorCode(), c.code);
            EXPECT_EQ(parser.getErrorMessage(), c.message);
            // Neither an error document nor a refused one holds an Object, so the listing getters
            // must find nothing in all cases.
            EXPECT_TRUE(parser.getObjectId().isIdEmpty());
            std::vector<ObjectId> objects;
            EXPECT_EQ(parser.getObjectIdList(objects), 0u);
            std::vector<std::string> names;
            EXPECT_EQ(parser.getLSUNameList(names), 0u);
            EXPECT_EQ(parser.getAtmosVersion(), "");
            EXPECT_EQ(parser.getRootChildText("Atmos"), "");
            // All these bodies have Error as root, so the answer depends on whether the parse
            // succeeded.
            EXPECT_EQ(parser.hasRootElement("Error"), c.status == 0);
        });
    }
}

namespace {

// The element search as first written, by recursion: the walk must give the
// same answers.
std::string recursiveText(xercesc::DOMNode* node, const std::string& name) {
    using xercesc::DOMNode;
    // An element without children ends here before its name is compared, so an empty match counts
    // as no match and the search goes on.
    if (node == nullptr || node->getNodeType() == DOMNode::TEXT_NODE || !node->hasChildNodes()) return "";
    if (Qstr::Plugin::Common::Dom::xmlChToString(node->getNodeName()) == name) {
        // A match answers with the value of its first child and is not searched any deeper. If
        // that child is a comment, the answer is the comment's text.
        return Qstr::Plugin::Common::Dom::xmlChToString(node->getFirstChild()->getNodeValue());
    }
    for (DOMNode* child = node->getFirstChild(); child != nullptr; child = child->getNextSibling()) {
        std::string text = recursiveText(child, name);
        // Children are tried in document order, and an empty answer moves on to the next one, so
        // the first text that is not empty wins.
        if (!text.empty()) return text;
    }
    return "";
}

// A random element "a", "b" or "c" with random content: text, empty text,
// blanks, comments, empty and nested elements.
std::string randomElement(std::mt19937& random, int depth, int& counter) {
    const std::string name(1, static_cast<char>('a' + random() % 3));
    std::string text = "<" + name + ">";
    // Elements at depth 5 get no children, which ends the recursion; shallower ones get 0 to 3.
    const int children = depth >= 5 ? 0 : static_cast<int>(random() % 4);
    for (int i = 0; i < children; ++i) {
        switch (random() % 6) {
            // The counter runs through the whole document and makes each such text unique, so an
            // answer taken from the wrong element shows up as a difference.
            case 0: text += "t" + std::to_string(++counter); break;
            case 1: text += "  "; break;
            case 2: text += "<!--c-->"; break;
            case 3: text += "<" + std::string(1, static_cast<char>('a' + random() % 3)) + "/>"; break;
            // Two of the six outcomes land here and go one level deeper.
            default: text += randomElement(random, depth + 1, counter); break;
        }
    }
    return text + "</" + name + ">";
}

}  // namespace

TEST(AtmosXmlParserTest, WalkAnswersAsTheRecursiveSearch) {
    // With a fixed seed the generator gives the same numbers in each run, so a failure can be
    // repeated.
    const unsigned seed = 20240611;
    std::mt19937 random(seed);
    int found = 0;
    for (int round = 0; round < 300; ++round) {
        int counter = 0;
        const std::string body = "<r>" + randomElement(random, 0, counter) + randomElement(random, 0, counter) + "</r>";
        // Puts the round and the whole document into a failure message, so the case can be studied
        // without running the rounds before it.
        SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round) + ": " + body);
        AtmosXmlParser parser;
        ASSERT_EQ(parser.parse(body.c_str()), 0);
        XMLCh* all = xercesc::XMLString::transcode("*");
        xercesc::DOMNodeList* elements = parser.findElement(nullptr, "r")->getElementsByTagName(all);
        // transcode allocates the string and the caller has to release it with the library's own
        // function; the element list no longer needs it.
        xercesc::XMLString::release(&all);
        // getElementsByTagName returns the descendants and not the element itself, so the root is
        // added by hand.
        std::vector<xercesc::DOMNode*> starts = {parser.findElement(nullptr, "r")};
        for (XMLSize_t i = 0; i < elements->getLength(); ++i) starts.push_back(elements->item(i));
        for (xercesc::DOMNode* start : starts) {
            // "r" can match just at the root; from any other start the search has to end with
            // nothing.
            for (const char* name : {"a", "b", "c", "r"}) {
                const std::string expected = recursiveText(start, name);
                ASSERT_EQ(parser.getElementText(start, name), expected) << name;
                found += expected.empty() ? 0 : 1;
            }
        }
    }
    // Two searches that both return nothing would agree as well, so enough answers must hold text
    // for the comparison to mean something.
    EXPECT_GT(found, 500);  // the documents do hold text to find
}

TEST(AtmosXmlParserTest, RootElement) {
    struct Case {
        const char* body;
        const char* name;
        bool expected;
    };
    // The name is compared without its prefix but with case, and it must be the root's: a
    // ListObjectsResponse inside Error does not count. The last two bodies cannot be parsed.
    const Case cases[] = {
        {"<ListObjectsResponse xmlns=\"http://www.emc.com/cos/\"><Object/></ListObjectsResponse>",
         "ListObjectsResponse", true},
        {"<cos:ListObjectsResponse xmlns:cos=\"http://www.emc.com/cos/\"/>", "ListObjectsResponse", true},
        {"<listobjectsresponse/>", "ListObjectsResponse", false},
        {"<Error><ListObjectsResponse/></Error>", "ListObjectsResponse", false},
        {"<Error><Code>1003</Code></Error>", "Error", true},
        {"<ListObjectsResponse>", "ListObjectsResponse", false},
        {"", "ListObjectsResponse", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        AtmosXmlParser parser;
        // What the last parse left decides, not an earlier document.
        ASSERT_EQ(parser.parse("<ListObjectsResponse/>"), 0);
        // The status is ignored on purpose of the check: a failed parse must leave no root,
        // although the parse before it had the very name asked for.
        parser.parse(c.body);
        EXPECT_EQ(parser.hasRootElement(c.name), c.expected);
    }
    AtmosXmlParser unused;
    EXPECT_FALSE(unused.hasRootElement("ListObjectsResponse"));
}

// ---- listing pages as they stream ---------------------------------------------

// Of a listing as the store writes it, the streaming reader reads what the
// document reader reads, and no more objects than asked for.
TEST(ListingReaderTest, ReadsAStoreListingAsTheDocumentReaderDoes) {
    // The three objects mix the cases where two readers could drift apart: an escaped ampersand, a
    // repeated policy, an entry without a name, a size with trailing letters, a CDATA value, and
    // an id without a system metadata list.
    const std::string body = listing(
        object("<ObjectID>4ee696e4a11f549604f0b753939bed0501310c023a4f</ObjectID>" +
               systemList(meta("objectid", "x") + meta("size", "211")) +
               userList(meta("lsu_name", "lsu1") + meta("image_name", "i&amp;m") + meta("policy", "p1") +
                        meta("policy", "p2") + meta("status", "33") + meta("image_size", "8589934592") +
                        meta("client", "c") + meta("", "no name"))) +
        object("<ObjectID>second</ObjectID>" + systemList(meta("size", "12ab")) + userList(meta("lsu_name", "lsu2"))) +
        object("<ObjectID>no list</ObjectID>" + userList(meta("lsu_name", "<![CDATA[l3]]>"))));
    AtmosXmlParser document;
    ASSERT_EQ(document.parse(body.c_str()), 0);
    ListingReader page;
    // The limit equals the number of objects, so a limit that excluded its own value would already
    // fail here.
    ASSERT_EQ(page.parse(body, 3), 0);
    // The flag selects how many user fields are taken, and the readers have to agree in both
    // settings.
    for (bool all : {true, false}) {
        std::vector<ObjectId> expected, read;
        document.getObjectIdList(expected, all);
        // ASSERT protects the indexing in the loop below from a list that is too short.
        ASSERT_EQ(page.appendObjects(read, all), 3u);
        for (size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(read[i].getId(), expected[i].getId());
            EXPECT_EQ(read[i].getSize(), expected[i].getSize());
            // A missing size entry also reads as 0, so comparing the numbers alone would not show
            // a difference in whether one was listed.
            EXPECT_EQ(read[i].isSizeListed(), expected[i].isSizeListed());
            EXPECT_EQ(read[i].getLsuName(), expected[i].getLsuName());
            EXPECT_EQ(read[i].getImageName(), expected[i].getImageName());
            EXPECT_EQ(read[i].getPolicy(), expected[i].getPolicy());
            EXPECT_EQ(read[i].getStatus(), expected[i].getStatus());
            EXPECT_EQ(read[i].getImageSize(), expected[i].getImageSize());
            EXPECT_EQ(read[i].getClient(), expected[i].getClient());
        }
    }
    EXPECT_EQ(page.entries()[2].id, "no list");  // its id, though no ObjectId takes it
    std::vector<std::string> names, expectedNames;
    document.getLSUNameList(expectedNames);
    page.appendLsuNames(names);
    EXPECT_EQ(names, expectedNames);
    // Agreement alone would also hold if both readers were wrong in the same way, so the names are
    // checked against fixed ones too. The third object gives its name although its id is not
    // taken.
    EXPECT_EQ(names, (std::vector<std::string>{"lsu1", "lsu2", "l3"}));
}

TEST(ListingReaderTest, RefusesWhatIsNoListingOfTheRequest) {
    std::string bomb = "<!DOCTYPE ListObjectsResponse [<!ENTITY e \"" + std::string(100000, 'x') +
                       "\">]><ListObjectsResponse><Object><ObjectID>";
    // The references stand inside ObjectID, a field that the reader collects, so the expansion
    // would land in an entry.
    for (int i = 0; i < 40000; ++i) bomb += "&e;";
    bomb += "</ObjectID></Object></ListObjectsResponse>";
    const std::string two = listing(object("<ObjectID>a</ObjectID>") + object("<ObjectID>b</ObjectID>"));
    // The struct has no name, so the loop below has to use auto.
    const struct {
        const char* what;
        std::string body;
        size_t max;
        int status;
    } cases[] = {
        {"as many objects as asked", two, 2, 0},
        {"more objects than asked", two, 1, STS_ENOTSUP},
        {"an empty page", listing(""), 1, 0},
        {"a prefixed root", "<cos:ListObjectsResponse xmlns:cos=\"x\"/>", 1, 0},
        {"another root", "<Error><Code>1003</Code></Error>", 1, STS_ENOTSUP},
        {"an entity bomb", bomb, 10, STS_ENOTSUP},
        {"a document type declaration", "<!DOCTYPE ListObjectsResponse><ListObjectsResponse/>", 1, STS_ENOTSUP},
        {"not well formed", listing("<Object>"), 1, STS_ENOTSUP},
        {"text after the root", listing("") + "<Object/>", 1, STS_ENOTSUP},
        {"empty", "", 1, STS_ENOTSUP},
        {"not UTF-8", listing(object("<ObjectID>\x80</ObjectID>")), 1, STS_ENOTSUP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        onSmallStack([&] {
            ListingReader page;
            EXPECT_EQ(page.parse(c.body, c.max), c.status);
            if (c.status != 0) {
                // A page can fail after some objects were read, as when the second goes over the
                // limit. Those must be dropped, so a caller never sees part of a refused page.
                EXPECT_TRUE(page.entries().empty());
            }
        });
    }
}
