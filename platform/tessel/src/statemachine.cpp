/*
 * Runs state charts read from SCXML text. Reader parses each document with pugixml into a tree of
 * Node objects plus an index from id to node; the append document merges into the same tree.
 * loadFromString links initial and target ids to nodes. start() binds every action, guard and
 * activity name to a registered object and then enters the initial states. postEvent only queues
 * events under queueMutex. run, processPending and processOne hand each event to process, which
 * picks one transition, leaves states up to the transition's domain, runs its actions and enters
 * the target. The active path text lives under its own mutex, so getState can be called from any
 * thread.
 */
#include <tessel/statemachine.hpp>

#include <pugixml.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

namespace tessel {
namespace {

// name is the id written in the document; where is the location text used in LoadError and error
// messages.
struct ActionRef {
    std::string name;
    std::string where;
    std::shared_ptr<Action> action; // resolved by start()
};

struct ActivityRef {
    std::string name;
    std::string where;
    std::shared_ptr<Activity> activity; // resolved by start()
};

struct Node;

// events holds the whitespace-separated names from the event attribute, each matched exactly
// against an event's name. source is the state that declares the transition, used to find the
// domain.
struct Transition {
    std::vector<std::string> events;
    ActionRef guard; // empty name: no guard
    std::string target;
    Node* targetNode = nullptr; // null: targetless (internal) transition
    std::vector<ActionRef> actions;
    Node* source = nullptr;
    std::string where;
};

// The root node has no id and is not in the index. Children are held through unique_ptr, so the
// Node pointers kept in the index and in transitions stay valid while child vectors grow or the
// root is moved. resolveTargets sets initialNode; it stays null only for a state without children
// and without an initial.
struct Node {
    std::string id;
    bool isFinal = false;
    Node* parent = nullptr;
    std::vector<std::unique_ptr<Node>> children;
    std::string initial; // id of the initial descendant; empty: the first child
    std::string initialWhere;
    Node* initialNode = nullptr;
    std::vector<ActionRef> initialActions; // executable content of <initial>'s transition
    std::vector<Transition> transitions;
    std::vector<ActionRef> onentry;
    std::vector<ActionRef> onexit;
    std::vector<ActivityRef> invokes;
    std::string where;
};

// Starts from n's parent, so no node is its own proper ancestor. For example, On is a proper
// ancestor of its descendant Idle, but Idle is not a proper ancestor of Idle.
bool isProperAncestor(const Node* a, const Node* n) {
    for (const Node* p = n->parent; p != nullptr; p = p->parent) {
        if (p == a) return true;
    }
    return false;
}

// Must be called inside a catch handler. It rethrows the exception being handled to read its
// what() text; anything not derived from std::exception gets a fixed text.
std::string exceptionText() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// Reads one document into the node tree. Documents are small, so the whole
// text is kept to turn element offsets into line numbers for messages.
class Reader {
public:
    // root and index are shared by the main reader and the append reader, so both build one tree.
    // text is held by reference, so the document text must outlive read().
    Reader(Node& root, std::map<std::string, Node*>& index, std::string docName, const std::string& text, bool merging)
        : root_(root), index_(index), docName_(std::move(docName)), text_(text), merging_(merging) {}

    void read() {
        pugi::xml_document doc;
        // On a parse failure, pugixml's byte offset is turned into a line number for the message.
        pugi::xml_parse_result res = doc.load_buffer(text_.data(), text_.size(), pugi::parse_default);
        if (!res) {
            throw LoadError("cannot parse SCXML document \"" + docName_ + "\" at line " +
                            std::to_string(lineOf(static_cast<std::size_t>(res.offset))) + ": " + res.description());
        }
        pugi::xml_node top;
        // Exactly one element is allowed at the top level. Top-level text fails, while comments
        // and declarations are skipped.
        for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
            if (n.type() == pugi::node_element) {
                if (top) fail(n, "more than one top-level element");
                top = n;
            } else if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
                fail(n, "unexpected text");
            }
        }
        if (!top) throw LoadError("SCXML document \"" + docName_ + "\" has no <scxml> element");
        if (std::string(top.name()) != "scxml") fail(top, "unknown element <" + std::string(top.name()) + ">, expected <scxml>");
        for (pugi::xml_attribute a = top.first_attribute(); a; a = a.next_attribute()) {
            const std::string an = a.name();
            if (an == "initial") {
                // In the append document, the initial attribute counts only when the main document
                // gave none; the main document's value always wins.
                if (!merging_ || root_.initial.empty()) {
                    root_.initial = a.value();
                    root_.initialWhere = where(top);
                }
            } else if (an != "version" && an != "name" && an != "xmlns" && an.rfind("xmlns:", 0) != 0) {
                fail(top, "unknown attribute " + an + " on <scxml>");
            }
        }
        readChildren(top, root_);
    }

private:
    std::size_t lineOf(std::size_t offset) const {
        offset = std::min(offset, text_.size());
        return 1 + static_cast<std::size_t>(std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
    }

    std::string where(const pugi::xml_node& n) const {
        const std::ptrdiff_t off = n.offset_debug();
        return "SCXML document \"" + docName_ + "\" line " + std::to_string(lineOf(off < 0 ? 0 : static_cast<std::size_t>(off)));
    }

    [[noreturn]] void fail(const pugi::xml_node& n, const std::string& what) const { throw LoadError(where(n) + ": " + what); }

    // Any attribute that is not in allowed fails; an empty list forbids all attributes.
    void checkAttributes(const pugi::xml_node& n, std::initializer_list<const char*> allowed) const {
        for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
            const std::string an = a.name();
            if (std::none_of(allowed.begin(), allowed.end(), [&](const char* s) { return an == s; })) {
                fail(n, "unknown attribute " + an + " on <" + n.name() + ">");
            }
        }
    }

    // A missing attribute and an empty one fail alike.
    std::string required(const pugi::xml_node& n, const char* attr) const {
        pugi::xml_attribute a = n.attribute(attr);
        if (!a || std::string(a.value()).empty()) fail(n, std::string("<") + n.name() + "> without " + attr);
        return a.value();
    }

    // Rejects text and calls f for every element child.
    template <class F>
    void forElements(const pugi::xml_node& n, F f) const {
        for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
            switch (c.type()) {
            case pugi::node_element:
                f(c);
                break;
            case pugi::node_pcdata:
            case pugi::node_cdata:
                // fail throws, so this case never falls through into default.
                fail(c, std::string("unexpected text in <") + n.name() + ">");
            default:
                break; // comments, processing instructions
            }
        }
    }

    // Only <script src="..."> elements with no children are accepted. Each adds one action
    // reference, in document order.
    void readScripts(const pugi::xml_node& n, std::vector<ActionRef>& out) const {
        forElements(n, [&](const pugi::xml_node& c) {
            if (std::string(c.name()) != "script") fail(c, "unknown element <" + std::string(c.name()) + "> in <" + n.name() + ">");
            checkAttributes(c, {"src"});
            forElements(c, [&](const pugi::xml_node& x) { fail(x, "unknown element <" + std::string(x.name()) + "> in <script>"); });
            out.push_back(ActionRef{required(c, "src"), where(c), nullptr});
        });
    }

    // A missing attribute reads as an empty string. So no cond means no guard, and no target makes
    // the transition targetless. An event attribute of "a b" gives two event names.
    Transition readTransition(const pugi::xml_node& c, Node& owner) const {
        checkAttributes(c, {"event", "cond", "target"});
        Transition t;
        t.where = where(c);
        t.source = &owner;
        std::istringstream ev(c.attribute("event").value());
        for (std::string e; ev >> e;) t.events.push_back(e);
        t.guard = ActionRef{c.attribute("cond").value(), t.where, nullptr};
        t.target = c.attribute("target").value();
        // Only one target is supported, so a target with any whitespace in it is refused rather
        // than split.
        if (t.target.find_first_of(" \t\r\n") != std::string::npos) fail(c, "more than one target");
        readScripts(c, t.actions);
        return t;
    }

    // The node is indexed under its id here. Moving the unique_ptr into parent's children does not
    // move the node, so the returned reference stays valid.
    Node& addState(const pugi::xml_node& c, Node& parent, const std::string& id, bool isFinal) {
        auto node = std::make_unique<Node>();
        node->id = id;
        node->isFinal = isFinal;
        node->parent = &parent;
        node->where = where(c);
        Node& ref = *node;
        parent.children.push_back(std::move(node));
        index_[id] = &ref;
        return ref;
    }

    // Directly under <scxml>, only <state> and <final> are allowed. Inside a state, a <final> may
    // still hold onentry, onexit and invoke, but not transitions or an initial.
    void readChildren(const pugi::xml_node& n, Node& parent) {
        forElements(n, [&](const pugi::xml_node& c) {
            const std::string name = c.name();
            if (name == "state" || name == "final") {
                readState(c, parent, name == "final");
            } else if (&parent == &root_) {
                fail(c, "unknown element <" + name + "> in <scxml>");
            } else if (name == "transition") {
                if (parent.isFinal) fail(c, "<transition> in <final>");
                Transition t = readTransition(c, parent);
                if (t.events.empty()) fail(c, "<transition> without event");
                parent.transitions.push_back(std::move(t));
            } else if (name == "onentry") {
                checkAttributes(c, {});
                readScripts(c, parent.onentry);
            } else if (name == "onexit") {
                checkAttributes(c, {});
                readScripts(c, parent.onexit);
            } else if (name == "invoke") {
                checkAttributes(c, {"id"});
                forElements(c, [&](const pugi::xml_node& x) { fail(x, "unknown element <" + std::string(x.name()) + "> in <invoke>"); });
                parent.invokes.push_back(ActivityRef{required(c, "id"), where(c), nullptr});
            } else if (name == "initial") {
                if (parent.isFinal) fail(c, "<initial> in <final>");
                readInitial(c, parent);
            } else {
                fail(c, "unknown element <" + name + ">");
            }
        });
    }

    // Requires exactly one <transition>, with a target and with no event or cond. Its target
    // replaces any earlier initial. Its actions are appended, so actions the main document gave
    // for this initial run before those of the append document.
    void readInitial(const pugi::xml_node& c, Node& parent) {
        checkAttributes(c, {});
        bool seen = false;
        forElements(c, [&](const pugi::xml_node& x) {
            if (std::string(x.name()) != "transition") fail(x, "unknown element <" + std::string(x.name()) + "> in <initial>");
            if (seen) fail(x, "<initial> with more than one <transition>");
            seen = true;
            Transition t = readTransition(x, parent);
            if (!t.events.empty() || !t.guard.name.empty()) fail(x, "<initial> transition with event or cond");
            if (t.target.empty()) fail(x, "<initial> transition without target");
            parent.initial = t.target;
            parent.initialWhere = t.where;
            parent.initialActions.insert(parent.initialActions.end(), t.actions.begin(), t.actions.end());
        });
        if (!seen) fail(c, "<initial> without <transition>");
    }

    // A final state may carry only an id. When reading the main document, a repeated id always
    // fails. When reading the append document, an id the main document already has merges into
    // that node, but an id met twice within the append document fails. A merged node must be of
    // the same kind, state or final.
    void readState(const pugi::xml_node& c, Node& parent, bool isFinal) {
        if (isFinal) {
            checkAttributes(c, {"id"});
        } else {
            checkAttributes(c, {"id", "initial"});
        }
        const std::string id = required(c, "id");
        Node* node = nullptr;
        auto it = index_.find(id);
        if (it != index_.end()) {
            if (!merging_ || mergedHere_.count(id) != 0) fail(c, "duplicate state id \"" + id + "\"");
            node = it->second;
            if (node->isFinal != isFinal) fail(c, "state \"" + id + "\" merged with a state of another kind");
        } else {
            // In the append document, parent is the node of the enclosing element, which may be a
            // merged node of the main tree, so new states land under the state that encloses them.
            node = &addState(c, parent, id, isFinal);
        }
        if (merging_) mergedHere_.insert({id, true});
        // Read before the children, so a nested <initial> element, read later, replaces this
        // value.
        if (!isFinal && c.attribute("initial")) {
            node->initial = c.attribute("initial").value();
            node->initialWhere = where(c);
        }
        readChildren(c, *node);
    }

    Node& root_;
    std::map<std::string, Node*>& index_;
    std::string docName_;
    const std::string& text_;
    bool merging_;
    std::map<std::string, bool> mergedHere_; // ids met in this (append) document
};

// Binary mode keeps the text byte for byte, so parser offsets line up with the newlines lineOf
// counts.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw LoadError("cannot read SCXML document \"" + path + "\"");
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) throw LoadError("cannot read SCXML document \"" + path + "\"");
    return ss.str();
}

} // namespace

// Holds the loaded tree, the registrations, the handlers and the run state behind StateMachine.
// The queue and its flags are guarded by queueMutex, the state text by stateMutex, and everything
// else is touched only by the processing thread.
struct StateMachine::Impl {
    explicit Impl(StateMachine& sm) : context(sm) {}

    Node root;
    std::map<std::string, Node*> index;
    bool loaded = false;

    std::map<std::string, std::shared_ptr<Action>> actions;
    std::map<std::string, std::shared_ptr<Activity>> activities;

    RejectHandler onReject;
    ErrorHandler onError;
    StateChangeHandler onStateChange;

    Context context;
    // At &root when nothing but the root is entered; set to null by shutdown.
    Node* active = nullptr; // the active leaf; its ancestors are active too
    bool started = false;

    // Guards queue, queueLimit, finished and stopRequested. queueCv is signalled by postEvent,
    // requestStop and shutdown.
    mutable std::mutex queueMutex;
    std::condition_variable queueCv;
    std::deque<std::shared_ptr<const Event>> queue;
    std::size_t queueLimit = 10000;
    bool finished = false;      // guarded by queueMutex
    bool stopRequested = false; // guarded by queueMutex

    // Kept apart from queueMutex, so getState from other threads never waits on queue traffic.
    mutable std::mutex stateMutex;
    std::string stateText; // guarded by stateMutex

    // With no handler, or when the handler itself throws, the message goes to the standard error
    // stream, so a report is never lost.
    void report(const std::string& msg) {
        if (onError) {
            try {
                onError(msg);
                return;
            } catch (...) {
                // fall back to the standard error stream
            }
        }
        std::cerr << "tessel: " << msg << std::endl;
    }

    // For each indexed state, an explicit initial must name a proper descendant of it; otherwise
    // the first child is used, and a leaf keeps a null initialNode. Transition targets may be any
    // state. The root is not in the index and is handled last. Its initial may name a state at any
    // depth, because enterFrom enters the ancestors on the way down.
    void resolveTargets() {
        for (auto& [id, node] : index) {
            if (!node->initial.empty()) {
                auto it = index.find(node->initial);
                if (it == index.end() || !isProperAncestor(node, it->second)) {
                    throw LoadError(node->initialWhere + ": initial \"" + node->initial + "\" is not a state inside \"" + id + "\"");
                }
                node->initialNode = it->second;
            } else if (!node->children.empty()) {
                node->initialNode = node->children.front().get();
            }
            for (Transition& t : node->transitions) {
                if (t.target.empty()) continue;
                auto tt = index.find(t.target);
                if (tt == index.end()) throw LoadError(t.where + ": transition target \"" + t.target + "\" is not a state");
                t.targetNode = tt->second;
            }
        }
        if (root.children.empty()) throw LoadError("SCXML document has no state");
        if (!root.initial.empty()) {
            auto it = index.find(root.initial);
            if (it == index.end()) throw LoadError(root.initialWhere + ": initial \"" + root.initial + "\" is not a state");
            root.initialNode = it->second;
        } else {
            root.initialNode = root.children.front().get();
        }
    }

    // Fails when the name is not registered, and also when it is registered under the other kind,
    // for example an action named in a cond.
    void resolveAction(ActionRef& r, ActionKind kind) {
        auto it = actions.find(r.name);
        const char* what = kind == ActionKind::Guard ? "guard" : "action";
        if (it == actions.end()) throw LoadError(r.where + ": " + what + " \"" + r.name + "\" is not registered");
        if (it->second->getKind() != kind) {
            throw LoadError(r.where + ": \"" + r.name + "\" is not " + (kind == ActionKind::Guard ? "a guard" : "an action"));
        }
        r.action = it->second;
    }

    // Walks the whole tree from the root; the first name that cannot be resolved throws.
    void resolveNames(Node& n) {
        for (auto& r : n.onentry) resolveAction(r, ActionKind::Action);
        for (auto& r : n.onexit) resolveAction(r, ActionKind::Action);
        for (auto& r : n.initialActions) resolveAction(r, ActionKind::Action);
        for (auto& t : n.transitions) {
            if (!t.guard.name.empty()) resolveAction(t.guard, ActionKind::Guard);
            for (auto& r : t.actions) resolveAction(r, ActionKind::Action);
        }
        for (auto& r : n.invokes) {
            auto it = activities.find(r.name);
            if (it == activities.end()) throw LoadError(r.where + ": activity \"" + r.name + "\" is not registered");
            r.activity = it->second;
        }
        for (auto& c : n.children) resolveNames(*c);
    }

    // Collects the nodes from the leaf up to, but not including, the root, then joins their ids
    // outermost first. For example, Idle inside Operational inside On gives "On/Operational/Idle".
    // The root or a null node gives an empty string.
    std::string pathText(const Node* leaf) const {
        std::vector<const Node*> path;
        for (const Node* n = leaf; n != nullptr && n != &root; n = n->parent) path.push_back(n);
        std::string s;
        for (auto it = path.rbegin(); it != path.rend(); ++it) {
            if (!s.empty()) s += Helper::COMP_STATE_SEPARATOR;
            s += (*it)->id;
        }
        return s;
    }

    // Called once at the end of each entry, so the handler sees one change per transition, not one
    // per intermediate state. The swap is done under the lock, but the handler runs outside it, so
    // it may call getState.
    void setActive(Node* leaf) {
        active = leaf;
        StateChange change{{}, pathText(leaf), context.lastEvent_};
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            change.from = std::exchange(stateText, change.to);
        }
        if (onStateChange) {
            try {
                onStateChange(change);
            } catch (...) {
                report("state change handler failed: " + exceptionText());
            }
        }
    }

    // Each action is isolated: one that throws is reported and the following ones still run.
    void runActions(const std::vector<ActionRef>& refs) {
        for (const ActionRef& r : refs) {
            try {
                r.action->Execute(&context);
            } catch (...) {
                report("action \"" + r.name + "\" failed: " + exceptionText());
            }
        }
    }

    // An empty name means no guard, which allows the transition. A guard that throws is reported
    // and counts as false.
    bool evaluate(const ActionRef& guard) {
        if (guard.name.empty()) return true;
        try {
            return guard.action->Evaluate(&context);
        } catch (...) {
            report("guard \"" + guard.name + "\" failed: " + exceptionText());
            return false;
        }
    }

    // active follows each state as it is entered, so a later exitTo leaves exactly the states
    // entered so far. onentry actions run before the state's activities start.
    void enterOne(Node* n) {
        active = n;
        runActions(n->onentry);
        for (const ActivityRef& r : n->invokes) {
            try {
                r.activity->start(context);
            } catch (...) {
                report("activity \"" + r.name + "\" failed to start: " + exceptionText());
            }
        }
    }

    // Two passes, both in reverse declaration order: every activity is asked to stop before any
    // stop call waits. A failure in one call is reported and the rest still run.
    void stopActivities(Node* n) {
        for (auto it = n->invokes.rbegin(); it != n->invokes.rend(); ++it) {
            try {
                it->activity->requestStop(context);
            } catch (...) {
                report("activity \"" + it->name + "\" failed to stop: " + exceptionText());
            }
        }
        for (auto it = n->invokes.rbegin(); it != n->invokes.rend(); ++it) {
            try {
                it->activity->stop(context);
            } catch (...) {
                report("activity \"" + it->name + "\" failed to stop: " + exceptionText());
            }
        }
    }

    // Activities stop before the onexit actions run.
    void exitOne(Node* n) {
        stopActivities(n);
        runActions(n->onexit);
        active = n->parent;
    }

    // Enters the states from below `domain` down to `target`, then the initial
    // descendants of `target`.
    void enterFrom(Node* domain, Node* target) {
        std::vector<Node*> path;
        for (Node* n = target; n != domain; n = n->parent) path.push_back(n);
        for (auto it = path.rbegin(); it != path.rend(); ++it) enterOne(*it);
        Node* n = target;
        while (n->initialNode != nullptr) {
            runActions(n->initialActions);
            Node* init = n->initialNode;
            std::vector<Node*> down;
            for (Node* m = init; m != n; m = m->parent) down.push_back(m);
            for (auto it = down.rbegin(); it != down.rend(); ++it) enterOne(*it);
            n = init;
        }
        setActive(n);
        // Reaching a final state directly under the root ends the machine, which also covers an
        // initial chain that leads to one.
        if (n->isFinal && n->parent == &root) {
            std::lock_guard<std::mutex> lock(queueMutex);
            finished = true;
        }
    }

    // Leaves states from the active leaf upward, innermost first. The domain itself and the root
    // are never left.
    void exitTo(Node* domain) {
        while (active != nullptr && active != domain && active != &root) exitOne(active);
    }

    // The search starts at the active leaf and moves outward, so a state's own transitions beat
    // those of its ancestors. Within a state, the first transition in document order whose events
    // include the name and whose guard holds is taken. Guards are evaluated only for transitions
    // that list the event.
    void process(const std::shared_ptr<const Event>& ev) {
        context.lastEvent_ = ev.get();
        const std::string& name = ev->getName();
        Transition* chosen = nullptr;
        for (Node* s = active; s != nullptr && s != &root && chosen == nullptr; s = s->parent) {
            for (Transition& t : s->transitions) {
                if (std::find(t.events.begin(), t.events.end(), name) == t.events.end()) continue;
                if (evaluate(t.guard)) {
                    chosen = &t;
                    break;
                }
            }
        }
        // No transition matched: the reject handler gets the event and the current path, and
        // nothing else changes.
        if (chosen == nullptr) {
            if (onReject) {
                try {
                    onReject(*ev, pathText(active));
                } catch (...) {
                    report("reject handler failed for event \"" + name + "\": " + exceptionText());
                }
            }
        } else if (chosen->targetNode == nullptr) {
            runActions(chosen->actions);
        } else {
            Node* target = chosen->targetNode;
            // The domain starts at the source's parent and rises until it encloses the target. For
            // example, for a transition from Idle to Idle inside Operational, the domain is
            // Operational, so Idle is left and entered again. If the source is an ancestor of the
            // active leaf, the deeper states are left as well.
            Node* domain = chosen->source->parent;
            while (domain != &root && !isProperAncestor(domain, target)) domain = domain->parent;
            if (target->isFinal && target->parent == &root) {
                // The machine's end: no event is taken after this one, and
                // the transition's actions (the answer to whoever asked for
                // the end) come before the states are left, so they never
                // wait for an activity to end its cycle.
                {
                    std::lock_guard<std::mutex> lock(queueMutex);
                    finished = true;
                }
                runActions(chosen->actions);
                exitTo(domain);
            } else {
                exitTo(domain);
                runActions(chosen->actions);
            }
            enterFrom(domain, target);
        }
        // Cleared so that actions run outside event processing, during start or shutdown, see no
        // event.
        context.lastEvent_ = nullptr;
    }

    // Returns null once the machine has finished, even when events are still queued, so
    // processPending stops at the final state.
    std::shared_ptr<const Event> pop() {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (queue.empty() || finished) return nullptr;
        auto ev = std::move(queue.front());
        queue.pop_front();
        return ev;
    }

    // Swapping the queue out under the lock leaves the shared queue empty at once.
    void dropQueue() {
        std::deque<std::shared_ptr<const Event>> dropped;
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            dropped.swap(queue);
        }
        // released here, outside the lock: an event's destructor may post
    }
};

// Impl's context keeps a reference to this object, so it is built in the constructor.
StateMachine::StateMachine() : impl_(std::make_unique<Impl>(*this)) {}

StateMachine::~StateMachine() {
    // Actions may refer to objects that are already gone, so only the
    // activities are stopped here; call shutdown() for an orderly end.
    if (impl_->started) {
        // Goes from the active leaf up, innermost first, and runs no onexit actions.
        for (Node* n = impl_->active; n != nullptr && n != &impl_->root; n = n->parent) impl_->stopActivities(n);
    }
}

void StateMachine::load(const std::string& mainPath, const std::string& appendPath) {
    // Both files are read before any parsing, so an unreadable append document fails before
    // anything is changed. An empty append document counts as none.
    const std::string main = readFile(mainPath);
    const std::string append = appendPath.empty() ? std::string() : readFile(appendPath);
    loadFromString(main, append, mainPath, appendPath);
}

void StateMachine::loadFromString(const std::string& mainXml, const std::string& appendXml, const std::string& mainName,
                                  const std::string& appendName) {
    if (impl_->started) throw std::logic_error("tessel::StateMachine::load after start");
    // Both readers build a local tree, so a LoadError from either document leaves the machine's
    // current tree untouched.
    Node root;
    std::map<std::string, Node*> index;
    Reader(root, index, mainName, mainXml, false).read();
    if (!appendXml.empty()) Reader(root, index, appendName, appendXml, true).read();
    // The old tree is destroyed here. Nodes below the first level point to parents on the heap,
    // which did not move, so only the top-level children need repointing.
    impl_->root.children.clear();
    impl_->root = std::move(root);
    // children keep their parent pointer to the local root: repoint them
    for (auto& c : impl_->root.children) c->parent = &impl_->root;
    for (auto& t : impl_->root.transitions) t.source = &impl_->root;
    impl_->index = std::move(index);
    impl_->resolveTargets();
    impl_->loaded = true;
}

// The map holds one object per id; a later registration replaces the earlier one. References
// resolved by start() keep their own pointer, so a replacement after start does not affect them.
void StateMachine::addAction(std::shared_ptr<Action> action) {
    if (!action) throw std::invalid_argument("tessel::StateMachine::addAction: null action");
    impl_->actions[action->getId()] = std::move(action);
}

void StateMachine::addActivity(std::shared_ptr<Activity> activity) {
    if (!activity) throw std::invalid_argument("tessel::StateMachine::addActivity: null activity");
    impl_->activities[activity->getId()] = std::move(activity);
}

void StateMachine::setRejectHandler(RejectHandler handler) { impl_->onReject = std::move(handler); }
void StateMachine::setErrorHandler(ErrorHandler handler) { impl_->onError = std::move(handler); }
void StateMachine::setStateChangeHandler(StateChangeHandler handler) { impl_->onStateChange = std::move(handler); }

// Names are resolved before started is set, so a LoadError here leaves the machine unstarted.
// active starts at the root, so enterFrom enters everything from the top, including the ancestors
// of a deep initial state.
void StateMachine::start() {
    if (!impl_->loaded) throw std::logic_error("tessel::StateMachine::start before load");
    if (impl_->started) throw std::logic_error("tessel::StateMachine::start called twice");
    impl_->resolveNames(impl_->root);
    impl_->started = true;
    impl_->active = &impl_->root;
    impl_->enterFrom(&impl_->root, impl_->root.initialNode);
    // The initial target may be a deep state: enterFrom entered its ancestors.
}

// A null event is refused. The finished check and the limit check happen under the same lock as
// the push; notify runs after the lock is released. With a limit of 0, every post is refused.
bool StateMachine::postEvent(std::shared_ptr<const Event> event) {
    if (!event) return false;
    {
        std::lock_guard<std::mutex> lock(impl_->queueMutex);
        if (impl_->finished || impl_->queue.size() >= impl_->queueLimit) return false;
        impl_->queue.push_back(std::move(event));
    }
    impl_->queueCv.notify_one();
    return true;
}

// Blocks until an event arrives, the machine finishes or a stop is requested. On a stop request,
// queued events stay queued. The queue is dropped only when the machine has finished.
void StateMachine::run() {
    if (!impl_->started) throw std::logic_error("tessel::StateMachine::run before start");
    for (;;) {
        std::shared_ptr<const Event> ev;
        {
            std::unique_lock<std::mutex> lock(impl_->queueMutex);
            impl_->queueCv.wait(lock, [&] { return impl_->finished || impl_->stopRequested || !impl_->queue.empty(); });
            if (impl_->finished || impl_->stopRequested) break;
            ev = std::move(impl_->queue.front());
            impl_->queue.pop_front();
        }
        impl_->process(ev);
    }
    if (isFinished()) impl_->dropQueue();
}

// pop checks the queue again on every pass, so events posted by actions while this runs are
// processed in the same call and counted.
std::size_t StateMachine::processPending() {
    if (!impl_->started) throw std::logic_error("tessel::StateMachine::processPending before start");
    std::size_t n = 0;
    while (auto ev = impl_->pop()) {
        impl_->process(ev);
        ++n;
    }
    if (isFinished()) impl_->dropQueue();
    return n;
}

// Returns false on timeout and when the machine has finished. With a zero timeout, the queue is
// checked once without waiting.
bool StateMachine::processOne(std::chrono::milliseconds timeout) {
    if (!impl_->started) throw std::logic_error("tessel::StateMachine::processOne before start");
    std::shared_ptr<const Event> ev;
    {
        std::unique_lock<std::mutex> lock(impl_->queueMutex);
        if (!impl_->queueCv.wait_for(lock, timeout, [&] { return impl_->finished || !impl_->queue.empty(); })) return false;
        if (impl_->finished) return false;
        ev = std::move(impl_->queue.front());
        impl_->queue.pop_front();
    }
    impl_->process(ev);
    if (isFinished()) impl_->dropQueue();
    return true;
}

// notify_all wakes run() even when it is waiting on an empty queue.
void StateMachine::requestStop() {
    {
        std::lock_guard<std::mutex> lock(impl_->queueMutex);
        impl_->stopRequested = true;
    }
    impl_->queueCv.notify_all();
}

// finished is set first, so postEvent refuses events from here on. States are left with no current
// event, innermost first. Clearing the state text does not call the state change handler. started
// is reset, so a second shutdown or the destructor does nothing more.
void StateMachine::shutdown() {
    if (!impl_->started) return;
    {
        std::lock_guard<std::mutex> lock(impl_->queueMutex);
        impl_->finished = true;
    }
    impl_->context.lastEvent_ = nullptr;
    impl_->exitTo(&impl_->root);
    impl_->active = nullptr;
    {
        std::lock_guard<std::mutex> lock(impl_->stateMutex);
        impl_->stateText.clear();
    }
    impl_->started = false;
    impl_->dropQueue();
    // Wakes a thread blocked in run() or processOne so that it sees finished.
    impl_->queueCv.notify_all();
}

std::string StateMachine::getState() const {
    std::lock_guard<std::mutex> lock(impl_->stateMutex);
    return impl_->stateText;
}

// Read under queueMutex, where process and shutdown set the flag.
bool StateMachine::isFinished() const {
    std::lock_guard<std::mutex> lock(impl_->queueMutex);
    return impl_->finished;
}

bool StateMachine::isStarted() const { return impl_->started; }

// Events already queued are kept. A limit below the current queue size refuses new posts until the
// queue drains below it.
void StateMachine::setQueueLimit(std::size_t limit) {
    std::lock_guard<std::mutex> lock(impl_->queueMutex);
    impl_->queueLimit = limit;
}

} // namespace tessel
