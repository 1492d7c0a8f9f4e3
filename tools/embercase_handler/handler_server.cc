#include "tools/embercase_handler/handler_server.h"

#include <poll.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mini_selvane/base/logging.h"
#include "platform/error_text.h"
#include "platform/events.h"
#include "platform/files.h"
#include "platform/pipes.h"
#include "platform/process.h"
#include "platform/threading.h"

namespace embercase_handler {
namespace {

using embercase::ClientToServerMessage;
using embercase::ScopedKernelHANDLE;
using embercase::ServerToClientMessage;

// How long a new connection may take to send its request.
constexpr int kRequestTimeoutMs = 5000;

// Gives two lower-case digits per byte; `pair` has room for them and the terminating NUL.
std::string Hex(const void* data, size_t size) {
  std::string text;
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) {
    char pair[3];
    snprintf(pair, sizeof(pair), "%02x", bytes[i]);
    text += pair;
  }
  return text;
}

// Also true when the peer has hung up, since poll reports that too; the read that follows then
// finds out. A timeout and a poll error both give false.
bool Readable(HANDLE handle, int timeout_ms) {
  pollfd entry = {FdFromHandle(handle), POLLIN, 0};
  return poll(&entry, 1, timeout_ms) > 0;
}

}  // namespace

HandlerServer::HandlerServer(HANDLE pipe, ClientEventHandler* events, const HandlerTrace* trace)
    : pipe_(pipe), events_(events), trace_(trace) {}

void HandlerServer::AddInitialClient(const InitialClientData& data) {
  auto client = std::make_unique<Client>();
  client->process.reset(data.client_process);
  client->process_id = GetProcessId(data.client_process);
  client->crash_event.reset(data.crash_event);
  client->dump_request_event.reset(data.dump_request_event);
  client->dump_done_event.reset(data.dump_done_event);
  client->crash_exception_information = data.crash_exception_information;
  client->non_crash_exception_information = data.non_crash_exception_information;
  client->debug_critical_section_address = data.debug_critical_section_address;
  // Its access is taken when it pings: by then it has let this process read
  // it (PR_SET_PTRACER, where the kernel asks for that).
  trace_->Line("registered " + std::to_string(client->process_id));
  clients_.push_back(std::move(client));
}

int HandlerServer::Run() {
  while (!clients_.empty()) {
    // What each entry stands for: the pipe, or a client and which of its
    // handles.
    enum Kind { kPipe, kProcess, kCrash, kDumpRequest };
    std::vector<pollfd> entries;
    std::vector<std::pair<Kind, Client*>> owners;
    entries.push_back({FdFromHandle(pipe_.get()), POLLIN, 0});
    owners.push_back({kPipe, nullptr});
    for (const std::unique_ptr<Client>& client : clients_) {
      entries.push_back({FdFromHandle(client->process.get()), POLLIN, 0});
      owners.push_back({kProcess, client.get()});
      entries.push_back({FdFromHandle(client->crash_event.get()), POLLIN, 0});
      owners.push_back({kCrash, client.get()});
      entries.push_back({FdFromHandle(client->dump_request_event.get()), POLLIN, 0});
      owners.push_back({kDumpRequest, client.get()});
    }
    if (poll(entries.data(), entries.size(), -1) < 0) {
      if (errno == EINTR) continue;
      PLOG(ERROR) << "poll";
      return 1;
    }
    bool ended = false;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].revents == 0) continue;
      auto [kind, client] = owners[i];
      switch (kind) {
        case kPipe:
          ServeConnection();
          break;
        case kProcess:
          ended = true;
          break;
        case kCrash:
          if (WaitForSingleObject(client->crash_event.get(), 0) == WAIT_OBJECT_0) {
            TakeMemoryAccess(client);
            events_->OnCrash(*client);
          }
          break;
        case kDumpRequest:
          if (WaitForSingleObject(client->dump_request_event.get(), 0) == WAIT_OBJECT_0) {
            TakeMemoryAccess(client);
            events_->OnDumpRequest(*client);
          }
          break;
      }
    }
    if (ended) DropEndedClients();
  }
  if (!RemoveNamedPipeFile(pipe_.get())) PLOG(ERROR) << "RemoveNamedPipeFile";
  trace_->Line("exit");
  return 0;
}

void HandlerServer::TakeMemoryAccess(Client* client) {
  if (client->memory != nullptr) return;
  client->memory =
      std::make_unique<embercase_report::HostMemory>(static_cast<pid_t>(client->process_id));
  absl::StatusOr<uint64_t> record = embercase_report::FindModuleCrashInfo(*client->memory);
  if (!record.ok()) {
    LOG(WARNING) << record.status().message()
                 << "; its reports will hold neither its annotations nor its memory ranges";
  }
}

// Tests every process again rather than relying on the poll results. Erasing a client destroys its
// scoped handles, and erase returns the next valid iterator.
void HandlerServer::DropEndedClients() {
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (WaitForSingleObject((*it)->process.get(), 0) == WAIT_OBJECT_0) {
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
}

void HandlerServer::ServeConnection() {
  DWORD peer_process_id = 0;
  embercase::ScopedFileHANDLE connection(AcceptNamedPipeClient(pipe_.get(), &peer_process_id));
  if (!connection.is_valid()) {
    PLOG(ERROR) << "AcceptNamedPipeClient";
    trace_->Line("refused peer");
    return;
  }
  ClientToServerMessage message = {};
  DWORD bytes_read = 0;
  if (!Readable(connection.get(), kRequestTimeoutMs) ||
      !ReadFile(connection.get(), &message, sizeof(message), &bytes_read, nullptr) ||
      bytes_read != sizeof(message)) {
    LOG(ERROR) << "request of " << bytes_read << " bytes from process " << peer_process_id;
    trace_->Line("refused size");
    return;
  }
  trace_->Line("message " + std::to_string(peer_process_id) + " " + Hex(&message, sizeof(message)));
  ServerToClientMessage reply = {};
  if (message.type == ClientToServerMessage::kRegister) {
    if (!Register(connection.get(), peer_process_id, message, &reply)) return;
  } else if (message.type == ClientToServerMessage::kPing) {
    for (const std::unique_ptr<Client>& client : clients_) {
      if (client->process_id == peer_process_id) TakeMemoryAccess(client.get());
    }
  } else {
    LOG(ERROR) << "unknown request type " << message.type;
    trace_->Line("refused type");
    return;
  }
  DWORD written = 0;
  if (!WriteFile(connection.get(), &reply, sizeof(reply), &written, nullptr)) {
    PLOG(ERROR) << "WriteFile";
  }
}

bool HandlerServer::Register(HANDLE connection, DWORD peer_process_id,
                             const ClientToServerMessage& message,
                             ServerToClientMessage* reply) {
  const embercase::RegistrationRequest& request = message.registration;
  // The process id is the peer's, as the kernel tells it; a message that
  // names another process is not believed.
  if (request.version != embercase::RegistrationRequest::kMessageVersion ||
      request.client_process_id != peer_process_id) {
    LOG(ERROR) << "registration of process " << request.client_process_id << " version "
               << request.version << " from process " << peer_process_id;
    trace_->Line("refused registration");
    return false;
  }
  auto client = std::make_unique<Client>();
  client->process_id = peer_process_id;
  client->process.reset(OpenProcess(SYNCHRONIZE, FALSE, peer_process_id));
  if (!client->process.is_valid()) {
    PLOG(ERROR) << "OpenProcess";
    return false;
  }
  ScopedKernelHANDLE* events[] = {&client->crash_event, &client->dump_request_event,
                                  &client->dump_done_event};
  uint32_t* values[] = {&reply->registration.request_crash_dump_event,
                        &reply->registration.request_non_crash_dump_event,
                        &reply->registration.non_crash_dump_completed_event};
  for (int i = 0; i < 3; ++i) {
    events[i]->reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!events[i]->is_valid()) {
      PLOG(ERROR) << "CreateEvent";
      return false;
    }
    DWORD value = 0;
    if (!DuplicateHandleToPipeClient(connection, events[i]->get(), &value)) {
      PLOG(ERROR) << "DuplicateHandle";
      return false;
    }
    *values[i] = value;
  }
  client->crash_exception_information = request.crash_exception_information;
  client->non_crash_exception_information = request.non_crash_exception_information;
  client->debug_critical_section_address = request.critical_section_address;
  TakeMemoryAccess(client.get());
  trace_->Line("registered " + std::to_string(peer_process_id));
  clients_.push_back(std::move(client));
  return true;
}

}  // namespace embercase_handler
