#pragma once
// Registration of an object's member function as a named action, and the
// typed look-up of the last event's payload from inside an action or guard.
#include <functional>
#include <string>
#include <typeinfo>

#include <tessel/context.hpp>

#include <pov/ActionMgr.hpp>
#include <pov/Events.hpp>
#include <pov/rejectHandler.hpp>

namespace pov {

template <typename T>
void ActionMgr::RegisterAction(const std::string& name, void (T::*method)(tessel::Context*), T* object) {
  AddAction(new ActionCallback(
      name, std::function<void(tessel::Context*)>([method, object](tessel::Context* ctx) { (object->*method)(ctx); })));
}

// The payload of the context's last event when that event is exactly of
// class E (a class derived from E does not match); null otherwise: no
// context, no last event, an engine event that is no pov::SMEvent, or a
// framework event of another class. Never throws.
template <typename E>
const typename E::payload_t* GetLastEventPayloadNothrow(tessel::Context* ctx) noexcept {
  if (ctx == nullptr) {
    return nullptr;
  }
  const tessel::Event* last = ctx->getLastEvent();
  if (last == nullptr) {
    return nullptr;
  }
  const auto* smEvent = dynamic_cast<const SMEvent*>(last);
  if (smEvent == nullptr) {
    return nullptr;
  }
  const AnyEvent& event = smEvent->GetEv();
  if (typeid(event) != typeid(E)) {
    return nullptr;
  }
  return &event_detail::PayloadOf(static_cast<const E&>(event));
}

}  // namespace pov
