#pragma once
// Synchronous data access: reads the attributes that an address names from a
// remote data source (the local control system over OPC UA: "opc.ps://...")
// into a topic record.
//
//   auto& factory = kor::vux::loadVuxForUri(uri.string(), {});
//   using DA = kor::vux::rr::da::DataAccessSync;
//   using DaTraits = kor::vux::VuxTypeTraits<DA, false>;
//   auto client = factory.getVux(uri)->createClient<DA>(DaTraits::libraryName, DaTraits::name, uri, qosList, {});
//   using RecTraits = kor::vux::VuxTypeTraits<qelcsif::PowerMeasurements, true>;
//   auto record = client->createRecord<qelcsif::PowerMeasurements>(RecTraits::libraryName, RecTraits::name);
//   kor::vux::Properties aux;
//   client->read(*record, aux);   // throws kor::vux::VuxException when the read fails

#include <kor/vux/Properties.hpp>
#include <kor/vux/TypeSupport.hpp>
#include <kor/vux/VuxException.hpp>
#include <kor/vux/VuxTypeTraits.hpp>

#include <memory>
#include <string>

namespace kor::vux::rr::da {

class DataAccessSync {
public:
    virtual ~DataAccessSync();

    // A new default record of topic type T; `libraryName` and `typeName` must
    // name T (VuxTypeTraits<T>), else VuxException.
    template <class T>
    std::shared_ptr<T> createRecord(const std::string& libraryName, const std::string& typeName) {
        const TypeSupport& support = VuxTypeTraits<T, true>::typeSupport();
        checkType(support, libraryName, typeName);
        return std::static_pointer_cast<T>(support.create());
    }

    // Reads the attributes of the client's address and fills `record` from
    // them. `aux` may carry transport-specific settings and results. Throws
    // VuxException (TimeoutException past the reply time) on failure; the
    // record is then left as it was.
    template <class T>
    void read(T& record, Properties& aux) {
        readRecord(VuxTypeTraits<T, true>::typeSupport(), &record, aux);
    }
    template <class T>
    void read(T& record, Properties&& aux = Properties()) {
        read(record, aux);
    }

    // The transport's side: fill `record` (a sample of `support`'s type).
    virtual void readRecord(const TypeSupport& support, void* record, Properties& aux) = 0;

private:
    static void checkType(const TypeSupport& support, const std::string& libraryName, const std::string& typeName);
};

} // namespace kor::vux::rr::da

namespace kor::vux {
template <>
struct VuxTypeTraits<rr::da::DataAccessSync, false> {
    static constexpr const char* name = "kor::vux::rr::da::DataAccessSync";
    static constexpr const char* libraryName = "kor_vux_rr";
};
} // namespace kor::vux
