/*
 * Tests pov::Exception and its helper. CreateExceptionObject and POV_EXCEPTION stamp the message,
 * the base file name, the function, the line, the class name and a one-entry exception stack.
 * Copies share one record that stays alive after the original is deleted. The exception can carry
 * an active exception through std::throw_with_nested, and it derives from std::exception but not
 * from std::runtime_error.
 */
#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <povExceptionHelper.hpp>

namespace {

TEST(PovException, HelperStampsTheRecord) {
    int ignored = 0;
    const auto e = pov::CreateExceptionObject<pov::Exception, int>(ignored, "pov/include/pov/config.hpp", 99,
                                                                   "GetParam", "No configuration available.");
    EXPECT_STREQ(e.what(), "No configuration available.");
    EXPECT_EQ(e.GetMessage(), "No configuration available.");
    EXPECT_EQ(e.GetFileName(), "config.hpp");
    EXPECT_EQ(e.GetFunctionName(), "GetParam");
    EXPECT_EQ(e.GetLineNumber(), 99u);
    EXPECT_EQ(e.GetClassName(), "pov::Exception");
    EXPECT_EQ(e.GetExceptionStack(), std::vector<std::string>{"pov::Exception"});
}

TEST(PovException, MacroRecordsTheCallSiteAndCopiesShare) {
    const int line = __LINE__ + 1;
    // The message is concatenated before being passed to the macro, which records this line. The
    // object is allocated on the heap so the copy can be checked after the original is deleted.
    auto* e = new pov::Exception(POV_EXCEPTION(std::string("Key ") + "cfg" + " has no root/leaf node(s)."));
    const pov::Exception copy(*e);
    // A rename made through the original shows up in the copy, so the two share one record and do
    // not hold separate fields.
    e->SetFunctionName("Changed");
    EXPECT_EQ(copy.GetFunctionName(), "Changed");
    delete e;
    EXPECT_STREQ(copy.what(), "Key cfg has no root/leaf node(s).");
    EXPECT_EQ(copy.GetFileName(), "pov_exception_test.cpp");
    EXPECT_EQ(copy.GetLineNumber(), static_cast<std::uint32_t>(line));
}

TEST(PovException, NestsTheExceptionBeingHandled) {
    try {
        try {
            throw std::runtime_error("inner failure");
        } catch (const std::exception& inner) {
            int ignored = 0;
            // throw_with_nested throws a type that derives from pov::Exception and also holds the
            // runtime_error currently being handled. The handler below therefore sees the outer
            // message, and rethrow_if_nested then brings back the inner error.
            std::throw_with_nested(pov::CreateExceptionObject<pov::Exception, int>(
                ignored, "rimoAdapter.hpp", 5, "Set", inner.what()));
        }
    } catch (const pov::Exception& outer) {
        EXPECT_STREQ(outer.what(), "inner failure");
        EXPECT_EQ(outer.GetFunctionName(), "Set");
        try {
            std::rethrow_if_nested(outer);
            // Reached only if the caught exception carried no nested exception.
            ADD_FAILURE() << "nothing nested";
        } catch (const std::runtime_error& inner) {
            EXPECT_STREQ(inner.what(), "inner failure");
        }
    }
}

TEST(PovException, IsAStandardExceptionOnly) {
    try {
        // The runtime_error handler comes first, so catching the exception there would prove an
        // unwanted base class.
        POV_THROW("x");
    } catch (const std::runtime_error&) {
        ADD_FAILURE() << "pov::Exception is no runtime error";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "x");
    }
}

}  // namespace
