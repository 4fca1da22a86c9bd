/*
 * Tests the message texts, class names and base classes of every live-value database exception. A
 * table of cases, each holding a throwing lambda and its expected class and message, is run
 * through one handler chain. That chain rejects the configuration family, checks the stamped
 * fields, and then confirms four standard and framework bases. Two further tests pin the shared
 * opening words of two message templates and show that argument text is inserted verbatim.
 */
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <kor/config/TixConfigException.hpp>
#include <tixRimoException.hpp>

namespace {

template <typename E, typename... Args>
E make(const char* function, Args&&... args) {
    int ignored = 0;
    return ::error::kor::details::CreateExceptionObject<E, int>(ignored, "tixsrv/include/tixRimoDataPoint.hpp", 11,
                                                                function, std::forward<Args>(args)...);
}

// name labels the failure through SCOPED_TRACE, raise throws the exception under test, and
// className and message are the expected what() text and type.
struct Case {
    std::string name;
    std::function<void()> raise;
    std::string className;
    std::string message;
};

// Some classes use their argument as the whole message, and others place it inside a fixed
// sentence or behind a fixed prefix. The classes given no argument have an empty message. uri is
// captured by value, so each lambda keeps its own copy after cases() returns.
std::vector<Case> cases() {
    const std::string uri = "tix.rimo:/kor/gan/trackest/mon/state";
    return {
        {"plain text", [] { throw make<kor::rimo::TixRimoException>("GetDataPoint", "as given"); },
         "kor::rimo::TixRimoException", "as given"},
        {"write disabled", [] { throw make<kor::rimo::TixRimoWriteDisabledException>("WriteValue", std::string()); },
         "kor::rimo::TixRimoWriteDisabledException", ""},
        {"illegal operation", [] { throw make<kor::rimo::TixRimoIllegalOperationException>("CheckWritePermission"); },
         "kor::rimo::TixRimoIllegalOperationException", ""},
        {"invalid type", [] { throw make<kor::rimo::TixRimoInvalidTypeException>("GetMetadata"); },
         "kor::rimo::TixRimoInvalidTypeException", ""},
        {"undefined point", [uri] { throw make<kor::rimo::TixRimoDpUndefinedException>("GetDataPointInfo", uri); },
         "kor::rimo::TixRimoDpUndefinedException",
         "The data point tix.rimo:/kor/gan/trackest/mon/state with this name does not exist."},
        {"storage error", [] { throw make<kor::rimo::TixRimoStorageError>("GetMetadata", "Unknown error occurred x"); },
         "kor::rimo::TixRimoStorageError", "TixRimoStorageError:Storage exception occurred: Unknown error occurred x"},
        {"storage error without cause", [] { throw make<kor::rimo::TixRimoStorageError>("GetMetadata", ""); },
         "kor::rimo::TixRimoStorageError", "TixRimoStorageError:Storage exception occurred: "},
        {"time-out", [] { throw make<kor::rimo::TixRimoTimeoutException>("SetMetadata", "slow"); },
         "kor::rimo::TixRimoTimeoutException", "slow"},
        {"constraints", [uri] { throw make<kor::rimo::TixRimoDpConstraintsException>("CheckConstraints", uri); },
         "kor::rimo::TixRimoDpConstraintsException",
         "The value violates the data point tix.rimo:/kor/gan/trackest/mon/state constraints."},
        {"constraints without value",
         [uri] { throw make<kor::rimo::TixRimoDpConstraintsException>("WriteValue", uri + ": no value to write"); },
         "kor::rimo::TixRimoDpConstraintsException",
         "The value violates the data point tix.rimo:/kor/gan/trackest/mon/state: no value to write constraints."},
        {"undefined metadata", [] { throw make<kor::rimo::TixRimoUndefinedMetadataException>("CreateDataPointByValue"); },
         "kor::rimo::TixRimoUndefinedMetadataException", ""},
        {"cyclic dependency",
         [uri] { throw make<kor::rimo::TixRimoCyclicDependencyException>("DetectCyclicDependencies", uri); },
         "kor::rimo::TixRimoCyclicDependencyException",
         "The data point tix.rimo:/kor/gan/trackest/mon/state formula expression contains references to the same "
         "data point."},
    };
}

TEST(RimoExceptions, TextsClassNamesAndHandlers) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        try {
            c.raise();
            ADD_FAILURE() << "nothing thrown";
        } catch (const kor::config::TixConfigException&) {
            ADD_FAILURE() << "caught as a configuration exception";
        } catch (const kor::rimo::TixRimoException& e) {
            EXPECT_STREQ(e.what(), c.message.c_str());
            EXPECT_EQ(e.getTixMessage(), c.message);
            EXPECT_EQ(e.getTixClassName(), c.className);
            EXPECT_EQ(e.getTixExceptionStack(), std::vector<std::string>{c.className});
            EXPECT_EQ(e.getTixFileName(), "tixRimoDataPoint.hpp");
            EXPECT_EQ(e.GetLineNumber(), 11u);
        }
        // Every class is a standard exception, a runtime error and a middleware exception.
        EXPECT_THROW(c.raise(), std::exception);
        EXPECT_THROW(c.raise(), std::runtime_error);
        EXPECT_THROW(c.raise(), kor::vux::VuxException);
        EXPECT_THROW(c.raise(), kor::error::TixBaseException);
    }
}

TEST(RimoExceptions, UndefinedAndCyclicShareTheirOpeningWords) {
    const auto undefined = make<kor::rimo::TixRimoDpUndefinedException>("f", "U");
    const auto cyclic = make<kor::rimo::TixRimoCyclicDependencyException>("f", "U");
    // rfind with position 0 can only match at the start, so a result of 0 means the message begins
    // with these words.
    EXPECT_EQ(std::string(undefined.what()).rfind("The data point U ", 0), 0u);
    EXPECT_EQ(std::string(cyclic.what()).rfind("The data point U ", 0), 0u);
}

TEST(RimoExceptions, ArgumentTextIsInsertedUnchanged) {
    // Percent signs, a newline and quotes are neither escaped nor decoded on the way into the
    // sentence.
    const auto e = make<kor::rimo::TixRimoDpUndefinedException>("f", std::string("a%20b\n\"c\""));
    EXPECT_STREQ(e.what(), "The data point a%20b\n\"c\" with this name does not exist.");
}

}  // namespace
