// Contract checks: a programming error stops the process with the file, the line
// and the expression as written.

#include "LibraryTestSupport.h"

namespace {

TEST(ContractDeathTest, EachCheckPrintsItsExpression) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PLArrayRef filled = (PLArrayRef)kPLBooleanTrue;  // any non-null value
    OVDesc notNull = kOVNull;
    ASSERT_EQ(OVCreateDesc(typeOVType, "abcd", 4, &notNull), noErr);
    OVDescList list = MakeList({});

    struct Case {
        const char *file;
        const char *expression;
        void (*call)(OVDesc *notNull, OVDescList *list, PLArrayRef *filled);
    } cases[] = {
        {"QuarvelMessaging.cpp", "psnPtr != NULL",
         [](OVDesc *, OVDescList *, PLArrayRef *) { FindTolvane(nullptr); }},
        {"QuarvelMessaging.cpp", "psnPtr != NULL",
         [](OVDesc *, OVDescList *, PLArrayRef *) { LaunchTolvane(nullptr); }},
        {"QuarvelMessaging.cpp", "event != NULL",
         [](OVDesc *, OVDescList *, PLArrayRef *) {
             OVDesc reply = kOVNull;
             SendOstrelEvent(nullptr, &reply);
         }},
        {"QuarvelMessaging.cpp", "reply != NULL",
         [](OVDesc *notNull, OVDescList *, PLArrayRef *) { SendOstrelEvent(notNull, nullptr); }},
        {"QuarvelMessaging.cpp", "(reply == NULL) || (reply->descriptorType == typeNull)",
         [](OVDesc *notNull, OVDescList *, PLArrayRef *) {
             SendEventToTolvaneWithParameters('test', 'ping', notNull, 0);
         }},
        {"Quarvel.cpp", "itemsPtr != NULL",
         [](OVDesc *, OVDescList *, PLArrayRef *) { QVCopyLoginItems(nullptr); }},
        {"Quarvel.cpp", "*itemsPtr == NULL",
         [](OVDesc *, OVDescList *, PLArrayRef *filled) { QVCopyLoginItems(filled); }},
        {"Quarvel.cpp", "itemsPtr != NULL",
         [](OVDesc *, OVDescList *list, PLArrayRef *) {
             CreatePLArrayFromOVDescList(list, nullptr);
         }},
        {"Quarvel.cpp", "*itemsPtr == NULL",
         [](OVDesc *, OVDescList *list, PLArrayRef *filled) {
             CreatePLArrayFromOVDescList(list, filled);
         }},
        {"QuarvelChanges.cpp", "item != NULL",
         [](OVDesc *, OVDescList *, PLArrayRef *) { QVAddRefAtEnd(nullptr, 0); }},
        {"QuarvelChanges.cpp", "item != NULL",
         [](OVDesc *, OVDescList *, PLArrayRef *) { QVAddURLAtEnd(nullptr, 1); }},
        {"QuarvelChanges.cpp", "itemIndex >= 0",
         [](OVDesc *, OVDescList *, PLArrayRef *) { QVRemove(-1); }},
        {"QuarvelChanges.cpp", "itemIndex >= 0",
         [](OVDesc *, OVDescList *, PLArrayRef *) { QVRemove(INT32_MIN); }},
    };
    for (const Case &c : cases) {
        EXPECT_DEATH(c.call(&notNull, &list, &filled),
                     "^" + AssertionPattern(c.file, c.expression) + "\n$")
            << c.expression;
    }
    OVDisposeDesc(&notNull);
    OVDisposeDesc(&list);
}

TEST(ContractDeathTest, NullParameterDescriptorIsAProgrammingError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TestSandbox sandbox;
    sandbox.UseResponder(WriteResponderScript(sandbox, {{ResponderStep::NoErrorNumber}}));
    // The responder runs before the child starts: the child finds it, launches
    // nothing, and reaches the parameters.
    ASSERT_EQ(SendEventToTolvaneWithParameters('test', 'ping', nullptr, 0), noErr);
    EXPECT_DEATH(SendEventToTolvaneWithParameters('test', 'ping', nullptr, 'aaaa',
                                                  (const OVDesc *)nullptr, 0),
                 "^" + AssertionPattern("QuarvelMessaging.cpp", "thisDesc != NULL") + "\n$");
}

}  // namespace
