// Type support of the track topics.
#include <qeif/TrackSv.hpp>
#include <qeif/TrackTarget.hpp>

#include "TopicSupport.hpp"
#include "qe_topics.h"
#include "qeif_topics.pb.h"

namespace qe::interfaces {

namespace {

// Copies the common part into its protobuf message field by field; both track codecs use this and
// its three partners, so the common part converts the same way for both topics.
void commonToWire(const qeif::CommonSvParameters& c, qeif::wire::CommonSvParameters& w) {
    w.set_timestamp(c.getTimestamp());
    w.set_valid(c.getValid());
    w.set_display_value(c.getDisplayValue());
}
void commonFromWire(const qeif::wire::CommonSvParameters& w, qeif::CommonSvParameters& c) {
    c.setTimestamp(w.timestamp());
    c.setValid(w.valid());
    c.setDisplayValue(w.display_value());
}
// The displayValue pointer borrows the sample's string buffer, so the C struct is usable only
// while the source sample lives and its display value is unchanged.
void commonToDds(const qeif::CommonSvParameters& c, qeif_CommonSvParameters& d) {
    d.timestamp = c.getTimestamp();
    d.valid = c.getValid();
    d.displayValue = borrow(c.getDisplayValue());
}
// textOf turns a null displayValue into an empty string instead of reading through the null
// pointer.
void commonFromDds(const qeif_CommonSvParameters& d, qeif::CommonSvParameters& c) {
    c.setTimestamp(d.timestamp);
    c.setValid(d.valid);
    c.setDisplayValue(textOf(d.displayValue));
}

// Fields of the common part, as "common.timestamp" and so on.
template <class T>
void addCommonFields(std::vector<Field<T>>& fields) {
    // Getters reach the common part through getCommon, which both track types keep non-null; the
    // timestamp text uses %.17g so it parses back to the same double.
    fields.push_back({"common.timestamp", [](const T& s) { return formatDouble(s.getCommon()->getTimestamp()); },
                      [](T& s, std::string_view t) {
                          double v = 0;
                          // The comma expression calls the setter only after parseDouble succeeds,
                          // so a bad text such as "12abc" leaves the timestamp unchanged and
                          // returns false.
                          return parseDouble(t, v) && (s.getCommon()->setTimestamp(v), true);
                      }});
    // Valid is written as "1" or "0", which parseBool reads back; parseBool also accepts "true"
    // and "false".
    fields.push_back({"common.valid", [](const T& s) { return std::string(s.getCommon()->getValid() ? "1" : "0"); },
                      [](T& s, std::string_view t) {
                          bool v = false;
                          return parseBool(t, v) && (s.getCommon()->setValid(v), true);
                      }});
    // Any text is a valid display value, so this setter always returns true.
    fields.push_back({"common.displayValue", [](const T& s) { return s.getCommon()->getDisplayValue(); },
                      [](T& s, std::string_view t) { return s.getCommon()->setDisplayValue(std::string(t)), true; }});
}

// Builds a Field for a double member: the getter formats with formatDouble and the setter assigns
// only when parsing succeeds, so "-10.5" sets -10.5 while "abc" returns false and leaves the
// member as it was.
#define QE_DOUBLE_FIELD(TYPE, NAME, GETTER, SETTER)                                                 \
    Field<TYPE> {                                                                                  \
        NAME, [](const TYPE& s) { return formatDouble(s.GETTER()); }, [](TYPE& s, std::string_view t) { \
            double v = 0;                                                                          \
            return parseDouble(t, v) && (s.SETTER(v), true);                                       \
        }                                                                                          \
    }

// Meets the codec requirements listed in TopicSupport.hpp; name() is what the support object
// reports and is registered under, and it matches the trait's name string.
struct TrackSvCodec {
    using Type = qeif::TrackSv;
    using Wire = qeif::wire::TrackSv;
    using Dds = qeif_TrackSv;
    static const char* name() { return "qeif::TrackSv"; }
    static const dds_topic_descriptor_t* descriptor() { return &qeif_TrackSv_desc; }
    // mutable_common creates the sub-message on the cleared message that TopicSupport::encode
    // passes in, so the common part is always written.
    static void toWire(const Type& s, Wire& w) {
        commonToWire(*s.getCommon(), *w.mutable_common());
        w.set_state(s.getState());
        w.set_target_alt(s.getTargetAlt());
        w.set_target_az(s.getTargetAz());
        w.set_current_alt(s.getCurrentAlt());
        w.set_current_az(s.getCurrentAz());
    }
    // common() of a message without that field yields protobuf defaults, so a missing common part
    // decodes as timestamp 0, not valid, and an empty display value.
    static void fromWire(const Wire& w, Type& s) {
        commonFromWire(w.common(), *s.getCommon());
        s.setState(w.state());
        s.setTargetAlt(w.target_alt());
        s.setTargetAz(w.target_az());
        s.setCurrentAlt(w.current_alt());
        s.setCurrentAz(w.current_az());
    }
    // Both text pointers borrow from the sample, so the C struct must be used before the sample
    // changes or is destroyed.
    static void toDds(const Type& s, Dds& d) {
        commonToDds(*s.getCommon(), d.common);
        d.state = borrow(s.getState());
        d.targetAlt = s.getTargetAlt();
        d.targetAz = s.getTargetAz();
        d.currentAlt = s.getCurrentAlt();
        d.currentAz = s.getCurrentAz();
    }
    // Sets every member of s, so the result does not depend on what the fresh sample held.
    static void fromDds(const Dds& d, Type& s) {
        commonFromDds(d.common, *s.getCommon());
        s.setState(textOf(d.state));
        s.setTargetAlt(d.targetAlt);
        s.setTargetAz(d.targetAz);
        s.setCurrentAlt(d.currentAlt);
        s.setCurrentAz(d.currentAz);
    }
    // Built once on first call; this order is the order of fieldNames and of toText, e.g.
    // "common.timestamp=0, common.valid=0, common.displayValue=, state=, targetAlt=0, ..." for a
    // fresh sample.
    static const std::vector<Field<Type>>& fields() {
        static const std::vector<Field<Type>> table = [] {
            std::vector<Field<Type>> f;
            addCommonFields(f);
            // Any text is a valid state, so this setter always returns true.
            f.push_back({"state", [](const Type& s) { return s.getState(); },
                         [](Type& s, std::string_view t) { return s.setState(std::string(t)), true; }});
            f.push_back(QE_DOUBLE_FIELD(Type, "targetAlt", getTargetAlt, setTargetAlt));
            f.push_back(QE_DOUBLE_FIELD(Type, "targetAz", getTargetAz, setTargetAz));
            f.push_back(QE_DOUBLE_FIELD(Type, "currentAlt", getCurrentAlt, setCurrentAlt));
            f.push_back(QE_DOUBLE_FIELD(Type, "currentAz", getCurrentAz, setCurrentAz));
            return f;
        }();
        return table;
    }
};

// Same pattern as TrackSvCodec with four doubles; the only text is the common display value.
struct TrackTargetCodec {
    using Type = qeif::TrackTarget;
    using Wire = qeif::wire::TrackTarget;
    using Dds = qeif_TrackTarget;
    static const char* name() { return "qeif::TrackTarget"; }
    static const dds_topic_descriptor_t* descriptor() { return &qeif_TrackTarget_desc; }
    static void toWire(const Type& s, Wire& w) {
        commonToWire(*s.getCommon(), *w.mutable_common());
        w.set_ra(s.getRa());
        w.set_dec(s.getDec());
        w.set_alt(s.getAlt());
        w.set_az(s.getAz());
    }
    static void fromWire(const Wire& w, Type& s) {
        commonFromWire(w.common(), *s.getCommon());
        s.setRa(w.ra());
        s.setDec(w.dec());
        s.setAlt(w.alt());
        s.setAz(w.az());
    }
    // Only the common display value borrows a pointer here; the four doubles are plain copies.
    static void toDds(const Type& s, Dds& d) {
        commonToDds(*s.getCommon(), d.common);
        d.ra = s.getRa();
        d.dec = s.getDec();
        d.alt = s.getAlt();
        d.az = s.getAz();
    }
    static void fromDds(const Dds& d, Type& s) {
        commonFromDds(d.common, *s.getCommon());
        s.setRa(d.ra);
        s.setDec(d.dec);
        s.setAlt(d.alt);
        s.setAz(d.az);
    }
    // Order is the three common fields, then ra, dec, alt, az.
    static const std::vector<Field<Type>>& fields() {
        static const std::vector<Field<Type>> table = [] {
            std::vector<Field<Type>> f;
            addCommonFields(f);
            f.push_back(QE_DOUBLE_FIELD(Type, "ra", getRa, setRa));
            f.push_back(QE_DOUBLE_FIELD(Type, "dec", getDec, setDec));
            f.push_back(QE_DOUBLE_FIELD(Type, "alt", getAlt, setAlt));
            f.push_back(QE_DOUBLE_FIELD(Type, "az", getAz, setAz));
            return f;
        }();
        return table;
    }
};

#undef QE_DOUBLE_FIELD

// Registered when the library loads, so a transport can find the types by name.
const bool trackRegisteredAtLoad = (supportOf<TrackSvCodec>(), supportOf<TrackTargetCodec>(), true);

}  // namespace

}  // namespace qe::interfaces

// Returns the same function-local static that load-time registration created, so the trait and
// findTypeSupport yield one instance.
const kor::vux::TypeSupport& kor::vux::VuxTypeTraits<qeif::TrackSv, true>::typeSupport() {
    return qe::interfaces::supportOf<qe::interfaces::TrackSvCodec>();
}

// As above, for TrackTarget.
const kor::vux::TypeSupport& kor::vux::VuxTypeTraits<qeif::TrackTarget, true>::typeSupport() {
    return qe::interfaces::supportOf<qe::interfaces::TrackTargetCodec>();
}
