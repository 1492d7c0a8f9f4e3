// The handler's service: it takes clients on its pipe (a ping is answered at
// once, a registration gets three events of its own), watches each client's
// events and process, and ends when no client is left.
//
// Everything runs on one thread: Run polls the pipe and, per client, its
// process (ended: the client is dropped), its crash event and its dump
// request event, and hands a signalled event to the ClientEventHandler.
#ifndef TOOLS_EMBERCASE_HANDLER_HANDLER_SERVER_H_
#define TOOLS_EMBERCASE_HANDLER_HANDLER_SERVER_H_

#include <cstdint>
#include <list>
#include <memory>

#include "embercase/util/win/registration_protocol_win.h"
#include "embercase/util/win/scoped_handle.h"
#include "tools/embercase_handler/handler_options.h"
#include "tools/embercase_handler/handler_trace.h"
#include "tools/embercase_report/host_memory.h"

namespace embercase_handler {

// One process the handler serves. The handles are this process's own.
struct Client {
  DWORD process_id = 0;
  embercase::ScopedKernelHANDLE process;
  embercase::ScopedKernelHANDLE crash_event;
  embercase::ScopedKernelHANDLE dump_request_event;
  embercase::ScopedKernelHANDLE dump_done_event;
  // The access to the client's memory, taken when it registered; for the
  // initial client, at its first ping, crash or dump request.
  std::unique_ptr<embercase_report::HostMemory> memory;
  // Addresses in the client.
  uint64_t crash_exception_information = 0;
  uint64_t non_crash_exception_information = 0;
  uint64_t debug_critical_section_address = 0;
};

// What happens when a client signals; called on the server's thread.
class ClientEventHandler {
 public:
  virtual ~ClientEventHandler() = default;
  // The client has crashed: its crash exception information tells which
  // thread and where its exception pointers are. The client waits (up to a
  // minute) for the handler to write the report and end it.
  virtual void OnCrash(const Client& client) = 0;
  // The client asks for a report without a crash (its dump exception
  // information); it waits until dump_done_event is signalled.
  virtual void OnDumpRequest(const Client& client) = 0;
};

class HandlerServer {
 public:
  // `pipe` is the listening pipe (owned); `events` must outlive the server.
  HandlerServer(HANDLE pipe, ClientEventHandler* events, const HandlerTrace* trace);
  HandlerServer(const HandlerServer&) = delete;
  HandlerServer& operator=(const HandlerServer&) = delete;

  // Takes on the client whose handles were inherited at start.
  void AddInitialClient(const InitialClientData& data);

  // Serves until no client is left, then removes the pipe's name. Returns the
  // process's exit code.
  int Run();

 private:
  // Reads one request from a new connection and answers it.
  void ServeConnection();
  bool Register(HANDLE connection, DWORD peer_process_id,
                const embercase::ClientToServerMessage& message,
                embercase::ServerToClientMessage* reply);
  void DropEndedClients();
  // Takes the access to the client's memory while it lets itself be read,
  // unless it is held already; warns once when its reports cannot hold what
  // its memory holds.
  void TakeMemoryAccess(Client* client);

  embercase::ScopedFileHANDLE pipe_;
  ClientEventHandler* events_;
  const HandlerTrace* trace_;
  std::list<std::unique_ptr<Client>> clients_;
};

}  // namespace embercase_handler

#endif  // TOOLS_EMBERCASE_HANDLER_HANDLER_SERVER_H_
