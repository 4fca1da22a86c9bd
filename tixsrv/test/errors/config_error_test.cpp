/*
 * Checks that the not-found, type and value errors of the configuration document reach a
 * TixConfigError handler with their message unchanged, that each is also a std::runtime_error, and
 * that a kor::error::TixException handler placed ahead of it never catches any of them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

#include <kor/configng/TixConfigError.hpp>
#include <kor/error/TixException.hpp>

namespace {

// The configuration document's errors carry only their message and sit
// beside the infrastructure family, not in it.
TEST(ConfigDocumentErrors, CaughtAsConfigErrorsAndRuntimeErrorsOnly) {
    // Each error is wrapped in a lambda so it can be thrown twice, once into the handler chain
    // below and once into EXPECT_THROW.
    const std::vector<std::function<void()>> raise = {
        [] { throw kor::configng::TixConfigNotFoundError("not found"); },
        [] { throw kor::configng::TixConfigTypeError("type"); },
        [] { throw kor::configng::TixConfigValueError("value"); },
    };
    const std::vector<const char*> texts = {"not found", "type", "value"};
    for (std::size_t i = 0; i < raise.size(); ++i) {
        try {
            raise[i]();
        } catch (const kor::error::TixException&) {
            ADD_FAILURE() << "a document error is no infrastructure exception";
        } catch (const kor::configng::TixConfigError& e) {
            EXPECT_STREQ(e.what(), texts[i]);
        }
        // The expected message list is indexed in step with the lambdas, so both vectors must keep
        // the same order and length.
        EXPECT_THROW(raise[i](), std::runtime_error);
    }
}

}  // namespace
