/*
 * Tests the helper that builds exceptions stamped with their throw site. CreateExceptionObject
 * takes a file path, line, function name and optional message arguments, and returns an exception
 * whose file is cut to its base name and whose class name and one-entry exception stack both hold
 * the fully qualified type; TIX_THROW does the same using the caller's own position. Further tests
 * show that copies of a TixException share one record that outlives the original and survives
 * concurrent copying, how what() differs between TixException and its serializable base, the
 * stack-trace text, and which families the configuration and middleware exceptions belong to.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <kor/config/TixConfigException.hpp>
#include <tixExceptionHelper.hpp>
#include <tixRimoException.hpp>

namespace {

// Fixes the helper's int template argument and its reference parameter, which none of these tests
// reads back, so each test passes only the position and the message arguments.
template <typename E, typename... Args>
E makeAt(const char* file, int line, const char* function, Args&&... args) {
    int ignored = 0;
    return ::error::kor::details::CreateExceptionObject<E, int>(ignored, file, line, function,
                                                                std::forward<Args>(args)...);
}

// Only the text after the last '/' is kept and the extension stays. Dots in directory names do not
// matter, and a name without a slash, or an empty path, comes back unchanged.
TEST(SourceFileBaseName, KeepsOnlyTheLastComponentWithItsExtension) {
    struct Case {
        const char* path;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"tixRimoDataPoint.hpp", "tixRimoDataPoint.hpp"},
        {"tixsrv/include/tixRimoDataPoint.hpp", "tixRimoDataPoint.hpp"},
        {"/abs/dir/mdBase.h", "mdBase.h"},
        {"mdBase", "mdBase"},
        {"dir.with.dots/config", "config"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(::error::kor::details::SourceFileBaseName(c.path), c.expected) << c.path;
    }
}

// An empty std::string message leaves both what() and getTixMessage() empty, while the path
// "some/dir/tixRimoDataPoint.hpp" is reduced to "tixRimoDataPoint.hpp". The stack holds only the
// thrown class itself, and the creation date is set to a positive value.
TEST(ThrowHelper, StampsFileFunctionLineClassAndStack) {
    try {
        int ignored = 7;
        throw ::error::kor::details::CreateExceptionObject<kor::rimo::TixRimoWriteDisabledException, int>(
            ignored, "some/dir/tixRimoDataPoint.hpp", 321, "WriteValue", std::string());
    } catch (const kor::rimo::TixRimoWriteDisabledException& e) {
        EXPECT_STREQ(e.what(), "");
        EXPECT_EQ(e.getTixMessage(), "");
        EXPECT_EQ(e.getTixFileName(), "tixRimoDataPoint.hpp");
        EXPECT_EQ(e.getTixMethodName(), "WriteValue");
        EXPECT_EQ(e.GetLineNumber(), 321u);
        EXPECT_EQ(e.getTixClassName(), "kor::rimo::TixRimoWriteDisabledException");
        EXPECT_EQ(e.getTixExceptionStack(), std::vector<std::string>{"kor::rimo::TixRimoWriteDisabledException"});
        EXPECT_EQ(e.GetTypeName(), "kor::rimo::TixRimoWriteDisabledException");
        EXPECT_GT(e.getTixCreationDate(), 0);
    }
}

TEST(ThrowHelper, NoArgumentGivesAnEmptyMessage) {
    // Calling with no message argument gives the same result as an empty string.
    const auto e = makeAt<kor::rimo::TixRimoWriteDisabledException>("tixRimo.hpp", 10, "CreateDataPoint");
    EXPECT_STREQ(e.what(), "");
    EXPECT_EQ(e.getTixClassName(), "kor::rimo::TixRimoWriteDisabledException");
    EXPECT_EQ(e.getTixExceptionStack().size(), 1u);
}

TEST(ThrowHelper, MacroRecordsTheCallSite) {
    int line = 0;
    try {
        // Set to the line that follows, which is the TIX_THROW line the macro should record. The
        // function recorded is "TestBody" because Google Test places each TEST body in a method of
        // that name.
        line = __LINE__ + 1;
        TIX_THROW(kor::rimo::TixRimoTimeoutException, "timed out");
    } catch (const kor::rimo::TixRimoException& e) {
        EXPECT_STREQ(e.what(), "timed out");
        EXPECT_EQ(e.getTixFileName(), "exception_helper_test.cpp");
        EXPECT_EQ(e.getTixMethodName(), "TestBody");
        EXPECT_EQ(e.GetLineNumber(), static_cast<std::uint32_t>(line));
        EXPECT_EQ(e.getTixClassName(), "kor::rimo::TixRimoTimeoutException");
    }
    try {
        // The macro also works without a message argument and then leaves what() empty.
        TIX_THROW(kor::rimo::TixRimoIllegalOperationException);
    } catch (const kor::rimo::TixRimoIllegalOperationException& e) {
        EXPECT_STREQ(e.what(), "");
    }
}

TEST(ThrowHelper, ConfigurationMetadataTexts) {
    // The allowed-values exception brings its own fixed text when no argument is given.
    const auto allowed = makeAt<kor::config::TixConfigAllowedValuesException>("mdBase.hpp", 1, "validateAllowedValues");
    EXPECT_STREQ(allowed.what(), "The value is not one of the allowed values");
    EXPECT_EQ(allowed.getTixMessage(), "The value is not one of the allowed values");
    EXPECT_EQ(allowed.getTixClassName(), "kor::config::TixConfigAllowedValuesException");
    EXPECT_EQ(allowed.getTixExceptionStack(),
              std::vector<std::string>{"kor::config::TixConfigAllowedValuesException"});

    // The out-of-bounds exception takes its text from the argument, and it can still be read
    // through TixConfigDataLimitsException, which it derives from.
    const auto range = makeAt<kor::config::TixConfigLimitOutOfBoundsException>(
        "mdBase.hpp", 2, "validateLimits", "The value is outside the allowed range");
    EXPECT_STREQ(range.what(), "The value is outside the allowed range");
    EXPECT_EQ(range.getTixClassName(), "kor::config::TixConfigLimitOutOfBoundsException");

    const kor::config::TixConfigDataLimitsException& asBase = range;
    EXPECT_STREQ(asBase.what(), "The value is outside the allowed range");
}

TEST(ThrowHelper, CharacterStringArgumentIsTheMessage) {
    const char* text = "caught text";
    // A plain const char* is taken as the message in the same way as a std::string.
    const auto e = makeAt<kor::rimo::TixRimoException>("tixRimoDataPoint.hpp", 5, "SetMetadata", text);
    EXPECT_STREQ(e.what(), "caught text");
}

// A type whose setter fails: the failure leaves the helper instead of a
// half-stamped exception.
class FailingSetterException : public kor::error::TixException {
public:
    explicit FailingSetterException(const std::string& m) : kor::error::TixException(m) {}
    // The test below expects the logic_error thrown here to leave makeAt unchanged, so the helper
    // calls this setter on E and does not swallow what it throws.
    void SetLineNumber(std::uint32_t) { throw std::logic_error("setter failed"); }
};

TEST(ThrowHelper, AFailureInsideTheHelperPropagatesInstead) {
    EXPECT_THROW(makeAt<FailingSetterException>("x.hpp", 1, "f", "m"), std::logic_error);
}

TEST(TixException, CopiesShareTheirRecords) {
    // Allocated on the heap so the original can be deleted while the copy is still checked.
    auto* first = new kor::rimo::TixRimoStorageError(
        makeAt<kor::rimo::TixRimoStorageError>("a/tixRimoDataPoint.hpp", 77, "GetMetadata", "boom"));
    const kor::rimo::TixRimoStorageError copy(*first);
    // A change through one copy is seen by the other: the records are shared, not duplicated.
    first->SetFunctionName("Renamed");
    EXPECT_EQ(copy.getTixMethodName(), "Renamed");
    // Restored so that the checks after the delete compare against the value the helper stamped.
    first->SetFunctionName("GetMetadata");
    const auto date = first->getTixCreationDate();
    // The copy is read only after the original is gone, which proves the shared records outlive
    // it.
    delete first;
    // A storage error adds its own fixed prefix ahead of the argument text.
    EXPECT_STREQ(copy.what(), "TixRimoStorageError:Storage exception occurred: boom");
    EXPECT_EQ(copy.getTixFileName(), "tixRimoDataPoint.hpp");
    EXPECT_EQ(copy.getTixMethodName(), "GetMetadata");
    EXPECT_EQ(copy.GetLineNumber(), 77u);
    EXPECT_EQ(copy.getTixClassName(), "kor::rimo::TixRimoStorageError");
    EXPECT_EQ(copy.getTixCreationDate(), date);
}

TEST(TixException, AMovedFromExceptionKeepsItsRecords) {
    auto e = makeAt<kor::rimo::TixRimoException>("tixRimo.hpp", 3, "GetDataPoint", "text");
    const kor::rimo::TixRimoException moved(std::move(e));
    EXPECT_EQ(moved.getTixMethodName(), "GetDataPoint");
    EXPECT_EQ(e.getTixMethodName(), "GetDataPoint");  // NOLINT: a move copies
}

// Eight threads each copy e a thousand times, so the shared records are copied and released from
// several threads at once. e must still read "shared" after every thread has joined.
TEST(TixException, CopiesMayDieOnOtherThreads) {
    const auto e = makeAt<kor::rimo::TixRimoException>("tixRimo.hpp", 3, "GetDataPoint", "shared");
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // The lambda captures e by value, so each thread starts from its own copy that shares the
        // same record.
        threads.emplace_back([copy = e] {
            for (int j = 0; j < 1000; ++j) {
                kor::rimo::TixRimoException inner(copy);
                ASSERT_STREQ(inner.what(), "shared");
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_STREQ(e.what(), "shared");
}

TEST(TixException, WhatGivesTheMessageAndTheSerializableBaseAFixedText) {
    // The serializable base returns its qualified type name, including the leading "::", from
    // what() and keeps the message separately.
    const kor::error::icd::TixSerializableException plain("the message");
    EXPECT_STREQ(plain.what(), "::kor::error::icd::TixSerializableException");
    EXPECT_EQ(plain.getTixMessage(), "the message");

    // TixException makes what() return the message, and the message is the same through the
    // serializable base and std::runtime_error references. The host name is also filled in.
    const kor::error::TixException tix("the message");
    EXPECT_STREQ(tix.what(), "the message");
    const kor::error::icd::TixSerializableException& asBase = tix;
    EXPECT_STREQ(asBase.what(), "the message");
    const std::runtime_error& asRuntime = tix;
    EXPECT_STREQ(asRuntime.what(), "the message");
    EXPECT_EQ(tix.getTixMessage(), "the message");
    EXPECT_FALSE(tix.getTixHostName().empty());
}

TEST(TixException, StackTraceNamesThePosition) {
    // The trace has the form "<class> at <base file name>:<line> in <function>", built from the
    // stamped fields.
    const auto e = makeAt<kor::rimo::TixRimoException>("dir/tixRimoUtil.hpp", 42, "DetectCyclicDependencies", "x");
    EXPECT_EQ(e.getTixStackTrace(), "kor::rimo::TixRimoException at tixRimoUtil.hpp:42 in DetectCyclicDependencies");
}

TEST(ConfigExceptions, TreeAndHandlers) {
    // In each block the handler for the wrong family comes first, so it would catch the exception
    // if the two hierarchies were related. TixPathNotFound is a configuration exception, and the
    // vux TimeoutException is a VuxException but not a TixException.
    const auto notFound = makeAt<kor::config::TixPathNotFound>("client.cpp", 1, "RetrieveConfig", "no path");
    try {
        throw notFound;
    } catch (const kor::rimo::TixRimoException&) {
        ADD_FAILURE() << "a configuration exception is no live-value database exception";
    } catch (const kor::config::TixConfigException& e) {
        EXPECT_STREQ(e.what(), "no path");
    }
    try {
        throw kor::vux::TimeoutException("late");
    } catch (const kor::error::TixException&) {
        ADD_FAILURE() << "a time-out is a middleware exception only";
    } catch (const kor::vux::VuxException& e) {
        EXPECT_STREQ(e.what(), "late");
    }
}

}  // namespace
