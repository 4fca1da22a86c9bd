/*
 * Builds the pipelined Redis commands of the point store's record steps (reading a point, seeding
 * and reading metadata, storing descriptions and value records, removing them, checking presence,
 * restoring records) and turns their replies into result structs. Each public function only
 * appends Command entries to `out`; `done` gets its result once every reply of that step has come
 * back. Step is the shared engine: it counts replies, turns a store error into `refused` and a
 * parse exception into `unreadable`. Stores use the NX forms, so a record already there is left as
 * it was.
 */
#include <kor/rimo/recordSteps.hpp>

#include <exception>
#include <set>

#include <kor/config/TixConfigSerialization.hpp>
#include <kor/config/TixDataPointMetadataBase.hpp>
#include <kor/config/TixDefaultMetadata.hpp>
#include <kor/config/classes/TixRimoDataPointInfo.hpp>

#include "recordKeys.hpp"

namespace kor::rimo::steps {

namespace {

using Argv = std::vector<std::string>;

// The commands of one step: once every one has its reply, `finish` gets
// them in the step's own order, and what the store refused (any command's
// error, unless `finish` reads the errors itself) or what cannot be read
// ends the step with that.
template <typename Result>
void Step(Commands& out, std::vector<Argv> commands, std::function<void(Result&)> done,
          std::function<void(std::vector<redis::Reply>&, Result&)> finish, bool readsErrors = false) {
    // Shared by every command's callback, so it lives until the last reply arrives; `replies`
    // fills in arrival order and `expected` tells when the step is complete.
    struct Pending {
        std::vector<redis::Reply> replies;
        std::size_t expected = 0;
        std::function<void(Result&)> done;
        std::function<void(std::vector<redis::Reply>&, Result&)> finish;
    };
    auto pending = std::make_shared<Pending>();
    pending->expected = commands.size();
    pending->done = std::move(done);
    pending->finish = std::move(finish);
    // With no commands no reply will ever come, so `done` runs at once with a default Result and
    // `finish` is skipped.
    if (commands.empty()) {
        Result result;
        pending->done(result);
        return;
    }
    for (auto& argv : commands) {
        out.push_back(Command{std::move(argv), [pending, readsErrors](redis::Reply& reply) {
                                  pending->replies.push_back(std::move(reply));
                                  // Only the reply that completes the set goes on; with three
                                  // commands, the first two callbacks just keep their reply.
                                  if (pending->replies.size() < pending->expected) return;
                                  Result result;
                                  for (auto& r : pending->replies) {
                                      // The first error in reply order decides; with `readsErrors`
                                      // the errors are left to `finish`.
                                      if (r.isError() && !readsErrors) {
                                          result.refused = r.str();
                                          break;
                                      }
                                  }
                                  if (!result.refused) {
                                      // A parse failure, such as a description of another class or
                                      // a type field that is not a number, becomes `unreadable`
                                      // instead of escaping the reply callback.
                                      try {
                                          pending->finish(pending->replies, result);
                                      } catch (const std::exception& e) {
                                          result.unreadable = e.what();
                                      }
                                  }
                                  pending->done(result);
                              }});
    }
}

// A nil reply, or no reply object, is absence rather than an empty string.
std::optional<std::string> Text(const redis::Reply& reply) {
    if (reply.isNil()) return std::nullopt;
    return reply.str();
}

std::shared_ptr<config::TixDataPointMetadataBase> Metadata(const redis::Reply& reply) {
    const auto text = Text(reply);
    return text ? config::serialization::MetadataFromText(*text) : nullptr;
}

std::optional<std::int32_t> Type(const redis::Reply& reply) {
    const auto text = Text(reply);
    if (!text) return std::nullopt;
    // std::stol throws on a non-numeric field, which Step reports as unreadable.
    return static_cast<std::int32_t>(std::stol(*text));
}

}  // namespace

void ReadPoint(Commands& out, const std::string& path, std::function<void(PointRead&)> done) {
    const std::string value = ValueKey(path);
    // The stored type is read only of a point that exists: where the point
    // goes, a key of another type (a creation's business) is no refusal of
    // the look-up.
    Step<PointRead>(
        out, {{"EXISTS", value}, {"GET", DescriptionKey(path)}, {"HGET", value, kTypeField}}, std::move(done),
        [](std::vector<redis::Reply>& r, PointRead& read) {
            // Errors of EXISTS and GET refuse the read; the HGET error is weighed only below, once
            // the point is known to exist.
            for (std::size_t i : {0u, 1u}) {
                if (r[i].isError()) {
                    read.refused = r[i].str();
                    return;
                }
            }
            if (const auto text = Text(r[1])) {
                read.description = std::dynamic_pointer_cast<config::classes::TixRimoDataPointInfo>(
                    config::serialization::RecordFromText(*text));
                if (!read.description) throw std::runtime_error("its description is of another class");
            }
            // A point exists only when both its value key and its description are there; a value
            // key without a description reads as absent.
            read.exists = r[0].integer() == 1 && read.description != nullptr;
            if (!read.exists) return;
            if (r[2].isError()) {
                read.refused = r[2].str();
                return;
            }
            // A nil type field gives no type rather than a failure.
            read.type = Type(r[2]);
        },
        true);
}

void ReadMetadata(Commands& out, const std::string& name, bool seed, std::function<void(MetadataRead&)> done) {
    std::vector<Argv> commands;
    // Each default instance is written only where none is stored yet, before the GET, so the GET
    // can return a seeded default; a refused SET refuses the whole read.
    if (seed) {
        for (const auto& instance : config::CreateDefaultMetadataInstances()) {
            commands.push_back({"SET", MetadataKey(instance->getInstanceName()),
                                config::serialization::MetadataToText(*instance), "NX"});
        }
    }
    commands.push_back({"GET", MetadataKey(name)});
    // The GET is always the last command, hence r.back(); a missing instance gives null metadata.
    Step<MetadataRead>(out, std::move(commands), std::move(done),
                       [](std::vector<redis::Reply>& r, MetadataRead& read) { read.metadata = Metadata(r.back()); });
}

void StoreDescription(Commands& out, const std::string& path, const config::TixNodeContainer& description,
                      std::function<void(Stored&)> done) {
    // SET NX answers nil when the key already exists, so `created` is false when a description was
    // there first.
    Step<Stored>(out, {{"SET", DescriptionKey(path), config::serialization::RecordToText(description), "NX"}},
                 std::move(done), [](std::vector<redis::Reply>& r, Stored& stored) { stored.created = !r[0].isNil(); });
}

void StorePoint(Commands& out, const std::string& path, std::int32_t type, std::function<void(Stored&)> done) {
    const std::string value = ValueKey(path);
    // HSETNX answers 1 only if it set the field; HGET then reads the type actually stored, the
    // earlier one when the field already existed, so the caller can compare it with `type`.
    Step<Stored>(out, {{"HSETNX", value, kTypeField, std::to_string(type)}, {"HGET", value, kTypeField}},
                 std::move(done), [](std::vector<redis::Reply>& r, Stored& stored) {
                     stored.created = r[0].integer() == 1;
                     stored.type = Type(r[1]);
                 });
}

void RemovePoint(Commands& out, const std::string& path, bool value, bool description,
                 std::function<void(Ended&)> done) {
    std::vector<Argv> commands;
    if (value) commands.push_back({"DEL", ValueKey(path)});
    if (description) commands.push_back({"DEL", DescriptionKey(path)});
    // With neither flag there are no commands, and `done` gets an empty Ended at once.
    Step<Ended>(out, std::move(commands), std::move(done), [](std::vector<redis::Reply>&, Ended&) {});
}

void CheckPresent(Commands& out, const std::vector<std::string>& values, const std::vector<std::string>& described,
                  const std::vector<std::string>& metadata, std::function<void(Presence&)> done) {
    Argv valueKeys{"EXISTS"}, recordKeys{"EXISTS"};
    // Sets drop duplicates: multi-key EXISTS counts a repeated key each time, and `expected` must
    // be the number of distinct keys.
    for (const auto& path : std::set<std::string>(values.begin(), values.end())) valueKeys.push_back(ValueKey(path));
    for (const auto& path : std::set<std::string>(described.begin(), described.end())) {
        recordKeys.push_back(DescriptionKey(path));
    }
    for (const auto& name : std::set<std::string>(metadata.begin(), metadata.end())) {
        // An empty metadata name stands for no instance and is not checked.
        if (!name.empty()) recordKeys.push_back(MetadataKey(name));
    }
    std::vector<Argv> commands;
    std::vector<std::size_t> expected;
    // A group without keys is left out, so `expected[i]` stays aligned with the i-th command that
    // is sent.
    for (auto* keys : {&valueKeys, &recordKeys}) {
        if (keys->size() < 2) continue;
        expected.push_back(keys->size() - 1);
        commands.push_back(std::move(*keys));
    }
    Step<Presence>(out, std::move(commands), [done = std::move(done), none = expected.empty()](Presence& presence) {
        // With no keys at all nothing is sent and Step hands over a default Presence; everything
        // asked for then counts as present.
        if (none) presence.all = true;
        done(presence);
    }, [expected](std::vector<redis::Reply>& r, Presence& presence) {
        presence.all = true;
        for (std::size_t i = 0; i < r.size(); ++i) {
            // EXISTS returns how many of its keys exist; values {a, a, b} send EXISTS with two
            // keys, and a reply of 1 makes `all` false.
            if (static_cast<std::size_t>(r[i].integer()) != expected[i]) presence.all = false;
        }
    });
}

void RestoreRecords(Commands& out, const std::vector<std::shared_ptr<config::TixDataPointMetadataBase>>& metadata,
                    const std::vector<std::pair<std::string, std::shared_ptr<config::TixNodeContainer>>>& described,
                    std::function<void(Ended&)> done) {
    std::vector<Argv> commands;
    std::set<std::string> names;
    const auto store = [&](const config::TixDataPointMetadataBase& instance) {
        // Unnamed instances are skipped and a name already queued is not queued again, so a
        // default instance wins over a passed one of the same name.
        if (instance.getInstanceName().empty() || !names.insert(instance.getInstanceName()).second) return;
        commands.push_back(
            {"SET", MetadataKey(instance.getInstanceName()), config::serialization::MetadataToText(instance), "NX"});
    };
    // The default instances as the service stores them; another instance
    // as its points know it.
    for (const auto& instance : config::CreateDefaultMetadataInstances()) store(*instance);
    for (const auto& instance : metadata) {
        if (instance) store(*instance);
    }
    for (const auto& [path, description] : described) {
        if (description) {
            // NX keeps a description that is already stored; null descriptions are skipped.
            commands.push_back({"SET", DescriptionKey(path), config::serialization::RecordToText(*description), "NX"});
        }
    }
    Step<Ended>(out, std::move(commands), std::move(done), [](std::vector<redis::Reply>&, Ended&) {});
}

}  // namespace kor::rimo::steps
