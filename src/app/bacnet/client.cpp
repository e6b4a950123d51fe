/*
 * Polls BACnet devices over one UDP socket, publishes what they report into the store, and sends
 * store changes back to them as writes. A worker drives it through on_deadline(), where each call
 * either starts a cycle or gives one device its turn. A device's first turns ask for its object
 * list and subscribe to the writable values; later ones send the waiting writes and then read
 * every object. Requests go out one at a time, and receive() waits for the matching answer while
 * passing other traffic to note_other(). The store callback never uses the socket: it only fills
 * the queue it shares with the client.
 */
#include "bacnet/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "bacnet_codec/codec.hpp"
#include "bacnet_codec/names.hpp"
#include "common/console.hpp"
#include "common/os_error.hpp"

namespace tavik::bacnet {

namespace bc = bacnet_codec;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

// A longer datagram is cut to this size by recvfrom(), and the rest of it is lost.
constexpr std::size_t kReceiveBuffer = 1440;

std::string ip_text(const std::array<std::uint8_t, 4>& ip) {
    return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
}

bool same_ip(const sockaddr_in& a, const std::array<std::uint8_t, 4>& ip) {
    return std::memcmp(&a.sin_addr.s_addr, ip.data(), 4) == 0;
}

// An answer counts only when it comes from the device asked: its UDP sender is
// the configured address, and a routed device's answer names its network (and
// address) as the source.
bool answer_from(const sockaddr_in& sender, const bc::NetworkPdu& npdu, const DeviceAddress& device) {
    // A device without a configured UDP address is asked by broadcast, so its answer may come from
    // any sender.
    if (device.udp_ip && !same_ip(sender, *device.udp_ip)) return false;
    // Network 0 stands for a device that is not routed, and its source fields are not looked at.
    // For a routed one without a source address, the network number alone decides.
    if (device.network != 0) {
        if (!npdu.src || npdu.src->net != device.network) return false;
        if (device.source_address &&
            (!npdu.src->addr || npdu.src->addr->ipv4 != *device.source_address ||
             npdu.src->addr->port != device.source_port))
            return false;
    }
    return true;
}

// One callback object serves all subscriptions; what tells them apart is the context given with
// each.
const std::shared_ptr<const statra::ModelCallback>& model_callback() {
    static const auto cb = std::make_shared<const statra::ModelCallback>(bacnet_model_event);
    return cb;
}

}  // namespace

// Sets up the socket before any Client exists, so until the constructor takes the descriptor over,
// a failure here has to close it. Non-blocking mode matters to receive(), which does its waiting
// in poll() and must not hang in recvfrom(). SO_BROADCAST is needed because the system otherwise
// refuses to send to a broadcast address.
Result<std::unique_ptr<Client>> Client::open(std::vector<BacnetDevice> devices, ClientOptions options) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return err(last_os_error());
    int on = 1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(options.port);
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0 ||
        ::inet_pton(AF_INET, options.bind_address.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) {
        std::string e = errno != 0 ? last_os_error() : "invalid bind address";
        ::close(fd);
        return err(e);
    }
    std::vector<Device> entries;
    for (auto& d : devices) {
        // Has to come before the settings are moved into the entry on the next line.
        DeviceAddress a = address_of(d);
        entries.push_back(Device{std::move(d), a, {}});
    }
    return std::unique_ptr<Client>(new Client(fd, std::move(entries), std::move(options)));
}

// The queue is sized from the members, as the parameters are moved from by then; devices_ and
// options_ must therefore stay declared before writes_. The first cycle starts one cycle_sleep
// after construction.
Client::Client(int fd, std::vector<Device> devices, ClientOptions options)
    : fd_(fd),
      devices_(std::move(devices)),
      options_(std::move(options)),
      writes_(std::make_shared<WriteQueue>(devices_.size(), options_.waiting_writes_per_device)),
      next_turn_at_(Clock::now() + options_.cycle_sleep) {}

Client::~Client() {
    // The subscriptions' contexts share the queue and can outlive the client. Closing it makes
    // later store changes get Closed instead of piling up where no turn would send them.
    writes_->close();
    ::close(fd_);
}

// Without an address the datagram goes to the configured broadcast address. The destination port
// is the one this client is bound to, for every device.
void Client::send(const std::vector<std::uint8_t>& datagram, const std::optional<std::array<std::uint8_t, 4>>& to) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(options_.port);
    if (to)
        std::memcpy(&target.sin_addr.s_addr, to->data(), 4);
    else if (::inet_pton(AF_INET, options_.broadcast_address.c_str(), &target.sin_addr) != 1)
        return;
    // The result is dropped: a lost request shows as a receive time-out.
    (void)::sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&target),
                   sizeof target);
}

// Does one step and sets the time of the next. With two devices, the first call starts the cycle,
// the second serves device 0 and pauses for device_sleep, the third serves device 1 and pauses for
// cycle_sleep, and the fourth starts over.
void Client::on_deadline(WorkerInstant now) {
    if (!cycle_started_) {
        start_cycle(now);
        return;
    }
    // The index is valid here: start_cycle() sets cycle_started_ only when there is a device, and
    // the flag is cleared after the last one.
    device_turn(next_device_);
    ++next_device_;
    // Pauses count from the end of the turn, which may have waited for answers.
    const auto ended = Clock::now();
    if (next_device_ < devices_.size()) {
        next_turn_at_ = ended + options_.device_sleep;
    } else {
        cycle_started_ = false;
        next_turn_at_ = ended + options_.cycle_sleep;
    }
}

// Nothing waits here for the answers to the Who-Is. They are picked up by receive() during the
// turns that follow.
void Client::start_cycle(WorkerInstant now) {
    if (auto n = stray_prints_.flush(now)) print_strays_left_out(n);
    bool undiscovered = false;
    for (const auto& d : devices_) undiscovered = undiscovered || d.objects.empty();
    // While a device has no object list, the Who-Is goes out every cycle; after that, once per
    // whois_interval. Before the first one last_whois_ means nothing, hence the separate flag.
    if (undiscovered || !whois_sent_ || now - last_whois_ >= options_.whois_interval) {
        send(build_who_is(), std::nullopt);
        last_whois_ = now;
        whois_sent_ = true;
    }
    if (devices_.empty()) {
        // Nothing to poll: the next cycle with anything to do is the next Who-Is.
        next_turn_at_ = std::max(now + options_.cycle_sleep, last_whois_ + options_.whois_interval);
        return;
    }
    cycle_started_ = true;
    next_device_ = 0;
    next_turn_at_ = now + options_.device_sleep;
}

void Client::device_turn(std::size_t index) {
    // An empty list means not discovered yet. Such a turn only asks for the list, and reading
    // starts with the device's turn in the next cycle.
    if (devices_[index].objects.empty()) {
        discover(index);
        return;
    }
    send_waiting_writes(index);
    poll_objects(devices_[index]);
}

void Client::send_waiting_writes(std::size_t index) {
    // Those waiting when the turn begins, back to back: a writer faster than
    // the device cannot hold the turn, and one that stops answering costs the
    // turn one write's time-outs, while the rest wait for its next turn.
    for (std::size_t n = writes_->waiting(index); n > 0; --n) {
        const std::optional<BacnetWriteRequest> request = writes_->pop(index);
        // A request whose write() fails has had both its attempts and is not queued again.
        if (!request || !write(*request)) break;
    }
    // The count is published only when it has changed, so quiet turns do not touch the store.
    if (const std::uint64_t merged = writes_->merged(); merged != merged_published_) {
        merged_published_ = merged;
        bacnet_publish_status(json::Value{{kWritesMergedKey, merged}});
    }
}

// Asks for the object list, then subscribes to the values that can be written. Once the list has
// an entry the device is not discovered again, so each object is subscribed once.
void Client::discover(std::size_t index) {
    Device& d = devices_[index];
    std::uint8_t invoke = invoke_id_;
    send(build_request(d.address, invoke, bc::ReadProperty{bc::ObjectId{bc::kObjectDevice, d.settings.device_id},
                                                           bc::kPropObjectList, std::nullopt}),
         d.address.udp_ip);
    auto result = receive(ReceiveMode::ObjectList, options_.list_timeout, invoke, d.address);
    // The invoke ID moves on with or without an answer, so that a late answer to this request is
    // not taken for the answer to the next.
    next_invoke_id();
    auto* list = std::get_if<std::vector<bc::ObjectId>>(&result);
    // The list stays empty, so the device's next turn asks again.
    if (list == nullptr) return;
    // A list that names an object twice would have it polled, subscribed and
    // written twice: each object is kept once, where it first appears.
    d.objects = unique_objects(std::move(*list));
    for (const auto& o : d.objects) {
        // Only these object types accept values from the store; the others are just read.
        if (o.object_type != 2 && o.object_type != 5 && o.object_type != 19) continue;
        // The context carries all the callback needs, with no pointer to the client. The index
        // must match the device's place in devices_, since it selects the queue that the device's
        // turn empties.
        auto context = std::make_shared<BacnetWriteContext>(
            BacnetWriteContext{o.object_type, o.id, d.address, index, d.settings.id, writes_});
        // Device id and object key have to be formed as in poll_objects(), which publishes under
        // the same names; otherwise the subscription would watch a path that is never filled.
        std::string path = fmt::format("/bacnet/status/{}/{}/PresentValue", d.settings.id, object_key(o));
        statra::store_subscribe(path, model_callback(), statra::Context(context));
    }
}

// Reads the objects one after another, each with a request for all its properties, and publishes
// each result as it arrives. Objects read before a time-out thus keep their fresh values.
void Client::poll_objects(Device& d) {
    for (const auto& o : d.objects) {
        std::uint8_t invoke = invoke_id_;
        bc::ReadPropertyMultiple rpm;
        rpm.objects.push_back(bc::ReadPropertyMultipleObject{o, {bc::kPropAll}});
        send(build_request(d.address, invoke, std::move(rpm)), d.address.udp_ip);
        auto result = receive(ReceiveMode::PropertyValues, options_.values_timeout, invoke, d.address);
        next_invoke_id();
        auto* values = std::get_if<json::Value>(&result);
        if (values == nullptr) return;  // the rest of this device waits for the next cycle
        json::Value status = json::Value::object();
        status[d.settings.id][object_key(o)] = std::move(*values);
        bacnet_publish_status(std::move(status));
        // Blocks the worker thread on purpose between requests, so a device with many objects
        // makes its turn longer by that many pauses.
        std::this_thread::sleep_for(options_.object_sleep);
    }
}

// Tries at most twice and returns true only on an acknowledgement. A silent device costs two
// write_timeout periods and one write_retry_sleep, during which no other device is served.
bool Client::write(const BacnetWriteRequest& r) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt == 1) std::this_thread::sleep_for(options_.write_retry_sleep);
        bc::WriteProperty wp;
        wp.object_id = bc::ObjectId{r.object_type, r.instance};
        wp.property_id = bc::kPropPresentValue;
        wp.value = r.value;
        console_out(fmt::format("[bacnet] SET: {}\n", bc::debug(wp)));
        send(build_request(r.address, invoke_id_, std::move(wp)), r.address.udp_ip);
        auto result = receive(ReceiveMode::WriteAck, options_.write_timeout, invoke_id_, r.address);
        if (std::holds_alternative<ReceiveAcknowledged>(result)) {
            console_out("[bacnet] Write successful\n");
            return true;
        }
        console_out("[bacnet] Error: ACK Timeout\n");
    }
    return false;
}

void Client::print_strays_left_out(std::uint64_t count) {
    console_out(fmt::format("[bacnet] {} more unexpected datagrams not printed\n", count));
}

// Handles a datagram that did not end the wait: prints it if admitted, and records the sender when
// it is an I-Am that carries a network source. An I-Am without one is printed but not recorded.
void Client::note_other(std::span<const std::uint8_t> datagram, const std::optional<std::array<std::uint8_t, 4>>& ip,
                        std::uint16_t port, const StrayPrint& print) {
    auto decoded = bc::bacnet_decode(datagram);
    print(fmt::format("[bacnet]    Decoded:  {}\n\n", bc::debug(decoded)));
    if (!decoded.ok() || !decoded->npdu || !decoded->npdu->src) return;
    const auto* apdu = std::get_if<bc::ApplicationPdu>(&decoded->npdu->network_message);
    const auto* unconfirmed = apdu != nullptr ? std::get_if<bc::UnconfirmedRequest>(apdu) : nullptr;
    const auto* iam = unconfirmed != nullptr ? std::get_if<bc::IAm>(&unconfirmed->service) : nullptr;
    if (iam == nullptr) return;
    // An id already known is published again even when the set is full. Only new ids beyond the
    // limit are left out, with one console line for the first of them, so a flood of invented ids
    // cannot grow the set or the store without end.
    if (!found_ids_.contains(iam->device_id.id)) {
        if (found_ids_.size() >= kMaxFoundDevices) {
            if (found_left_out_++ == 0)
                console_out(fmt::format("[bacnet] {} devices found: more new ones are counted, not recorded\n",
                                        kMaxFoundDevices));
            return;
        }
        found_ids_.insert(iam->device_id.id);
    }
    const auto& src = *decoded->npdu->src;
    // The source fields name the device on its own network, the UDP fields the host that delivered
    // the datagram, which for a routed device is the router. What is unknown becomes null.
    json::Value found = {
        {"deviceId", iam->device_id.id},
        {"vendorId", iam->vendor_id},
        {"sourceNetworkNumber", src.net},
        {"sourceAddress", src.addr ? json::Value(ip_text(src.addr->ipv4)) : json::Value()},
        {"sourcePort", src.addr ? json::Value(src.addr->port) : json::Value()},
        {"udpIp", ip ? json::Value(ip_text(*ip)) : json::Value()},
        {"udpPort", ip ? json::Value(port) : json::Value()},
    };
    json::Value status = json::Value::object();
    status["found"][std::to_string(iam->device_id.id)] = std::move(found);
    bacnet_publish_status(std::move(status));
}

// Reads datagrams until one answers the request or the time is up. An answer must come from the
// device asked, carry the invoke ID and be of the kind the mode expects; anything else is reported
// and the wait goes on.
ReceiveResult Client::receive(ReceiveMode mode, milliseconds timeout, std::uint8_t invoke_id,
                              const DeviceAddress& from) {
    // Fixed once at entry, so a stream of unrelated datagrams cannot prolong the wait.
    const auto deadline = Clock::now() + timeout;
    std::vector<std::uint8_t> buf(kReceiveBuffer);
    while (true) {
        // Rounded up because poll() takes whole milliseconds: 0.4 ms left becomes 1, where cutting
        // it to 0 would end the wait early.
        auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return ReceiveNothing{};
        pollfd p{fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready == 0) return ReceiveNothing{};
        if (ready < 0) {
            // A lasting error would otherwise make this loop spin. The pause never exceeds the
            // time left.
            if (errno != EINTR) std::this_thread::sleep_for(std::min(milliseconds(50), left));
            continue;
        }
        sockaddr_in sender{};
        socklen_t slen = sizeof sender;
        ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sender), &slen);
        if (n < 0) {
            // Readiness is no promise: the system may drop a datagram after poll() has reported
            // it, so the wait simply resumes.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            console_err(fmt::format("[bacnet] Error receiving data: {}\n", last_os_error()));
            std::this_thread::sleep_for(std::min(milliseconds(50), left));
            continue;
        }
        std::span<const std::uint8_t> datagram(buf.data(), static_cast<std::size_t>(n));
        // A datagram that prints anything is not the answer; whether its lines
        // are printed is decided at its first one.
        std::optional<bool> printing;
        const StrayPrint print = [&](std::string_view text) {
            if (!printing) printing = stray_prints_.admit(Clock::now(), print_strays_left_out);
            if (*printing) console_out(text);
        };
        std::optional<std::array<std::uint8_t, 4>> sender_ip;
        if (sender.sin_family == AF_INET) {
            std::array<std::uint8_t, 4> ip{};
            std::memcpy(ip.data(), &sender.sin_addr.s_addr, 4);
            sender_ip = ip;
        }
        auto decoded = bc::bacnet_decode(datagram);
        const bc::ApplicationPdu* apdu = nullptr;
        // Stays null for a datagram that does not decode or holds a network-layer message, which
        // then goes straight to note_other().
        if (decoded.ok() && decoded->npdu) apdu = std::get_if<bc::ApplicationPdu>(&decoded->npdu->network_message);
        if (apdu != nullptr && answer_from(sender, *decoded->npdu, from)) {
            const auto* simple = std::get_if<bc::SimpleAck>(apdu);
            const auto* complex = std::get_if<bc::ComplexAck>(apdu);
            bool handled = false;
            if (mode == ReceiveMode::WriteAck && simple != nullptr) {
                if (simple->invoke_id == invoke_id) return ReceiveAcknowledged{};
                print(fmt::format("[bacnet] Invoke ID does not match! Expected: {}, Get: {}\n", invoke_id,
                                  simple->invoke_id));
            }
            if (complex != nullptr) {
                handled = true;
                // Typically a late answer to a request already given up. Taking it would store one
                // object's values under another.
                if (complex->invoke_id != invoke_id) {
                    print(fmt::format("[bacnet] Invoke ID does not match! Expected: {}, Get: {}\n", invoke_id,
                                      complex->invoke_id));
                } else if (mode == ReceiveMode::ObjectList) {
                    const auto* rp = std::get_if<bc::ReadPropertyAck>(&complex->service);
                    const auto* list = rp != nullptr ? std::get_if<bc::ObjectIdList>(&rp->property_value) : nullptr;
                    if (list != nullptr) {
                        std::vector<bc::ObjectId> ids;
                        bc::ObjectIdWalker walk(list->buf);
                        // An entry that cannot be decoded is skipped and the others are kept.
                        while (auto id = walk.next())
                            if (id->ok()) ids.push_back(id->value());
                        return ids;
                    }
                } else if (mode == ReceiveMode::PropertyValues) {
                    if (const auto* rpm = std::get_if<bc::ReadPropertyMultipleAck>(&complex->service))
                        return property_values(rpm->buf);
                }
            }
            // Errors and rejections from the device land here too. They are printed but do not end
            // the wait, so a refused request takes its full time-out like an unanswered one.
            if (!handled) {
                print("[bacnet] Error: Complex ACK missing\n");
                print(fmt::format("[bacnet]    Decoded:  {}\n\n", bc::debug(decoded)));
            }
        }
        // Every decodable or broken datagram that did not return above gets here, including the
        // I-Am answers to the Who-Is of start_cycle().
        note_other(datagram, sender_ip, ntohs(sender.sin_port), print);
    }
}

// Turns a change of a subscribed value into a queued write. It does not wait for the device; the
// write goes out in that device's next turn.
void bacnet_model_event(const std::string& path, const json::Value& /*old_value*/, const json::Value& new_value,
                        const statra::ChangeOrigin& origin, const statra::Context& context) {
    // Values read from the devices are published with the System origin. Without this check each
    // of them would be written straight back to its device.
    if (origin.kind == statra::ChangeOrigin::Kind::System) return;
    auto ctx = context.as<BacnetWriteContext>();
    if (!ctx) return;
    const std::string callback_line = fmt::format("[bacnet] callback:{}, val:{}\n", path, json::to_compact(new_value));
    // Checked here, so that a value the device's type refuses never waits
    // and never replaces one that does.
    auto value = present_value_for(ctx->object_type, new_value);
    if (!value) {
        console_out(callback_line);
        console_out(value.error() + "\n");
        return;
    }
    const WriteQueue::Pushed pushed =
        ctx->writes->push(ctx->device, BacnetWriteRequest{ctx->object_type, ctx->instance, std::move(*value), ctx->address});
    if (pushed.outcome == WriteQueue::Outcome::Closed) {
        console_out("[bacnet] Unable to send callback event: sending on a closed channel\n");
        return;
    }
    console_out(callback_line);
    if (pushed.overflow_began)
        console_out(fmt::format("[bacnet] {} writes wait for device {}: a newer value of an object now replaces its "
                                "waiting one, counted in /bacnet/status/{}\n",
                                pushed.waiting, ctx->device_id, kWritesMergedKey));
}

// All status goes through here because of the origin it sets, which bacnet_model_event() relies on
// to tell the client's own updates from changes to send.
void bacnet_publish_status(json::Value value) {
    (void)statra::store_set("/bacnet/status", std::move(value), false, statra::ChangeOrigin::system());
}

// Reads the device list once, so later changes to it in the store have no effect on the running
// client. Any failure returns before the worker runs.
Status bacnet_start() {
    auto devices_value = statra::store_get("/bacnet/devices");
    if (!devices_value) return err(fmt::format("[bacnet] Failed to read devices from the store: {}", devices_value.error()));
    auto devices = read_devices(*devices_value);
    if (!devices)
        return err(fmt::format("[bacnet] Unable to deserialize the devices map from the provided JSON data: {}",
                               devices.error()));
    ClientOptions options;
    if (const char* bind = std::getenv("TAVIK_BACNET_BIND")) options.bind_address = bind;
    if (const char* broadcast = std::getenv("TAVIK_BACNET_BROADCAST")) options.broadcast_address = broadcast;
    auto client = Client::open(std::move(*devices), std::move(options));
    if (!client) return err(client.error());
    // The client and its worker live as long as the process: never stopped, never freed.
    bacnet_publish_status(json::Value{{kWritesMergedKey, 0u}});
    // Nothing is ever posted: the thread runs on its deadlines alone.
    auto worker = std::make_unique<DeviceWorker<std::monostate>>(
        **client, DeviceWorker<std::monostate>::Options{.name = "bacnet", .capacity = 1});
    // On failure both objects are still owned here and are freed in reverse order, the worker
    // before the client it refers to. Ownership is given up only once the thread runs.
    if (auto started = worker->start(); !started) return started;
    (void)client->release();
    (void)worker.release();
    return {};
}

}  // namespace tavik::bacnet
