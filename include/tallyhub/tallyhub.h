/*
 * The C interface of libtallyhub.so, the telemetry recorder.
 *
 * The library keeps one recorder per process. A host initialises it once with
 * initialize_recorder(); any other call made first creates a fallback recorder
 * (from the log source in the registry, else one that prints its batches).
 * Every function may be called from any thread. Events are queued per stream
 * and exported every 60 seconds, at shutdown_recorder() and when a session,
 * the experiment token or an account changes.
 *
 * Conventions: codes, descriptors, metric and histogram values, steps and
 * durations (milliseconds) are signed 64-bit; byte lengths and log sources
 * signed 32-bit. A serialized message travels as a pointer and a length;
 * a negative length, or a null pointer with a positive length, counts as bytes
 * that do not parse. A null string counts as the empty string. The library
 * keeps no pointer the host passes in: it copies what it needs before it
 * returns.
 *
 * Forked children: a child that fork() made without exec from a process that
 * had made or installed the recorder inherits none of the recorder's threads,
 * and the events queued at the fork stay the parent's to send. In such a child
 * every function below returns at once with its failure value (false, 0 or
 * nothing; get_last_batch_debug_string writes the empty string, and the two
 * log-source getters, which touch no state, still return 1518), whatever the
 * parent's threads were doing at the fork; it records, sends and makes
 * nothing, not even a recorder of its own. Its first such call logs one
 * WARNING line. A child forked before any recorder existed is an ordinary
 * process. A child made by a raw clone system call instead of fork() is
 * recognised at its first call that would wait for the recorder's threads
 * (shutdown_recorder, the session starts, the experiment-token changes,
 * remove_account, initialize_quillet_transport), also when it has the
 * parent's process id in a pid namespace of its own (the README says where
 * the system cannot tell).
 */
#ifndef TALLYHUB_TALLYHUB_H_
#define TALLYHUB_TALLYHUB_H_

#include <stdbool.h>
#include <stdint.h>

#if defined(__GNUC__)
#define TALLYHUB_API __attribute__((visibility("default")))
#else
#define TALLYHUB_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Life cycle of the process-wide recorder. */

/* Creates the recorder for log source 1518, 1649 or 2003 with a serialized
 * TarnwickClientInfo; false when a recorder already exists, the bytes do not
 * parse or the log source is refused. */
TALLYHUB_API bool initialize_recorder(int32_t log_source, const void* client_info, int32_t client_info_length);
/* Gives the recorder a new primary upload transport for the log source; the
 * first argument is never read. */
TALLYHUB_API void initialize_quillet_transport(void* ignored, int32_t log_source);
/* Replaces the process-wide recorder with `recorder` (null makes the next call
 * create a fallback); the old one is neither stopped nor freed. Always true. */
TALLYHUB_API bool overwrite_recorder(void* recorder);
/* Stops the export thread and flushes every stream once. Later calls still
 * queue, but nothing exports on a timer any more. */
TALLYHUB_API void shutdown_recorder(void);
/* Writes the (always empty) last-batch debug string, NUL-terminated, into at
 * most `size` bytes of `buffer`; nothing when `size` is 0. */
TALLYHUB_API void get_last_batch_debug_string(char* buffer, int32_t size);
/* Both return 1518 and touch no state. */
TALLYHUB_API int32_t tarnwick_recorder_log_source(void);
TALLYHUB_API int32_t tarnwick_emulator_windows_log_source(void);

/* Instant events. Serialized details are a RecordDetails message; details that
 * do not parse record the event without details. */
TALLYHUB_API void add_instant_event(int64_t code);
TALLYHUB_API void add_instant_event_with_descriptor(int64_t code, int64_t descriptor);
TALLYHUB_API void add_instant_event_with_metric(int64_t code, int64_t metric_value);
TALLYHUB_API void add_instant_event_with_serialized_details(int64_t code, const void* details,
                                                            int32_t details_length);
TALLYHUB_API void add_instant_event_with_descriptor_and_serialized_details(int64_t code, int64_t descriptor,
                                                                          const void* details,
                                                                          int32_t details_length);
TALLYHUB_API void add_instant_event_with_metric_and_serialized_details(int64_t code, int64_t metric_value,
                                                                       const void* details,
                                                                       int32_t details_length);
/* The package forms record details holding only the package name (and its
 * version string and code). */
TALLYHUB_API void add_instant_event_with_package_name(int64_t code, const char* package_name);
TALLYHUB_API void add_instant_event_with_package_details(int64_t code, const char* package_name,
                                                         const char* version_string, int32_t version_code);
TALLYHUB_API void add_instant_event_with_descriptor_and_package_name(int64_t code, int64_t descriptor,
                                                                     const char* package_name);
TALLYHUB_API void add_instant_event_with_descriptor_and_package_details(int64_t code, int64_t descriptor,
                                                                        const char* package_name,
                                                                        const char* version_string,
                                                                        int32_t version_code);
TALLYHUB_API void add_instant_event_with_metric_and_package_name(int64_t code, int64_t metric_value,
                                                                 const char* package_name);
TALLYHUB_API void add_instant_event_with_metric_and_package_details(int64_t code, int64_t metric_value,
                                                                    const char* package_name,
                                                                    const char* version_string,
                                                                    int32_t version_code);

/* High-frequency counters: one record per code (and descriptor) per batch
 * carrying the sum of the steps. */
TALLYHUB_API void increment_high_frequency_event(int64_t code);
TALLYHUB_API void increment_high_frequency_event_step(int64_t code, int64_t step);
TALLYHUB_API void increment_high_frequency_descriptor_event(int64_t code, int64_t descriptor);
TALLYHUB_API void increment_high_frequency_descriptor_event_step(int64_t code, int64_t descriptor, int64_t step);

/* Histograms: a value counts into its code's fixed buckets (codes 10001,
 * 10005, 10006 and 10008; other codes count nothing). */
TALLYHUB_API void increment_histogram_metric(int64_t code, int64_t value);
TALLYHUB_API void increment_histogram_metric_with_serialized_details(int64_t code, int64_t value,
                                                                     const void* details, int32_t details_length);
TALLYHUB_API void increment_histogram_metric_with_package_name(int64_t code, int64_t value,
                                                               const char* package_name);
TALLYHUB_API void increment_histogram_metric_with_package_details(int64_t code, int64_t value,
                                                                  const char* package_name,
                                                                  const char* version_string,
                                                                  int32_t version_code);

/* Summarized metrics: a distribution kept as count, mean, variance and
 * quantile sketch. */
TALLYHUB_API void increment_summarized_metric(int64_t code, int64_t value);
TALLYHUB_API void increment_summarized_metric_with_serialized_details(int64_t code, int64_t value,
                                                                       const void* details,
                                                                       int32_t details_length);
/* Merges the summary that the serialized details carry; false when they do not
 * parse or the summary is refused (the metric is then left as it was). */
TALLYHUB_API bool merge_summarized_metric(int64_t code, const void* details, int32_t details_length);

/* Duration events. Ids count up from 0 per recorder. */
TALLYHUB_API uint64_t start_duration_event(int64_t code);
/* True when the id was in progress; its span is then recorded. */
TALLYHUB_API bool end_duration_event(uint64_t id);
/* True when an in-progress id was dropped without a record. */
TALLYHUB_API bool cancel_duration_event(uint64_t id);
/* Records a span of `duration_ms`; a negative duration is refused. */
TALLYHUB_API void add_duration_event(int64_t code, int64_t duration_ms);

/* Account streams: as the primary-stream forms, on the stream of an account
 * from add_account(). Each returns false for an unknown account, for details
 * that do not parse and (durations) for a negative duration. */
TALLYHUB_API bool add_instant_event_for_account(uint32_t account_id, int64_t code, const void* details,
                                                int32_t details_length);
TALLYHUB_API bool increment_high_frequency_event_for_account(uint32_t account_id, int64_t code, int64_t step);
TALLYHUB_API bool increment_high_frequency_descriptor_event_for_account(uint32_t account_id, int64_t code,
                                                                        int64_t descriptor, int64_t step,
                                                                        const void* details,
                                                                        int32_t details_length);
TALLYHUB_API bool increment_histogram_metric_for_account(uint32_t account_id, int64_t code, int64_t value,
                                                         const void* details, int32_t details_length);
TALLYHUB_API bool increment_summarized_metric_for_account(uint32_t account_id, int64_t code, int64_t value,
                                                          const void* details, int32_t details_length);
TALLYHUB_API bool merge_summarized_metric_for_account(uint32_t account_id, int64_t code, const void* details,
                                                      int32_t details_length);
TALLYHUB_API bool add_duration_event_for_account(uint32_t account_id, int64_t code, int64_t duration_ms);

/* Session invariants and the global state, as serialized SessionInvariants and
 * GlobalState messages. The merges return false when the bytes do not parse. */
TALLYHUB_API bool merge_session_invariants(const void* invariants, int32_t length);
TALLYHUB_API bool merge_global_state(const void* state, int32_t length);
/* Return the serialized size, and copy the message only into a buffer of at
 * least that size. */
TALLYHUB_API int64_t get_session_invariants(void* buffer, int64_t size);
TALLYHUB_API int64_t get_global_state(void* buffer, int64_t size);
/* Each setter merges exactly its named fields into the session's invariants.
 * The `*_type_name` arguments are value names of the schema's enumerations
 * (for example "NVME", "WHPX", "API_ZENTREL"); an unknown name gives 0. */
TALLYHUB_API void set_os_invariants(const char* os_version, const char* os_build);
TALLYHUB_API void set_release_invariants(const char* app_version);
TALLYHUB_API void set_cpu_invariants(const char* cpu_manufacturer, const char* cpu_version, int32_t num_cores,
                                     int32_t num_logical_processors, int32_t thread_count);
TALLYHUB_API void set_gpu_invariants(const char* gpu_name, int64_t gpu_adapter_ram_bytes,
                                     const char* gpu_driver_version);
TALLYHUB_API void set_disk_invariants(const char* interface_type_name, int64_t disk_size_bytes);
TALLYHUB_API void set_memory_invariants(int64_t memory_size_bytes, int32_t clock_speed, const char* part_num);
TALLYHUB_API void set_locale_invariants(const char* country_code, const char* language_code);
TALLYHUB_API void set_hypervisor_invariants(const char* hypervisor_type_name, const char* version);
TALLYHUB_API void set_graphics_invariants(const char* backend_api_type_name);
TALLYHUB_API void set_motherboard_invariants(const char* manufacturer, const char* product);

/* Sessions: both export what is queued first, then start a session with a new
 * id. The second replaces the invariants; false when they do not parse. */
TALLYHUB_API void start_new_session(void);
TALLYHUB_API bool start_new_session_overwrite_invariants(const void* invariants, int32_t length);

/* Tokens, cookie and test codes. The experiment token is exactly `length`
 * bytes; changing or clearing it exports first. */
TALLYHUB_API void set_experiment_token(const char* token, int32_t length);
TALLYHUB_API void clear_experiment_token(void);
TALLYHUB_API void set_pellam_cookie(const char* cookie);
/* The bearer token of the primary stream's uploads (empty: no Authorization). */
TALLYHUB_API void set_oauth_token(const char* token);
TALLYHUB_API void add_test_code(int64_t code);

/* Accounts: a stream of its own with its own upload token. */
TALLYHUB_API uint32_t add_account(void);
/* Flushes the account's stream once, as its own batch, and removes it; false
 * for an unknown account. */
TALLYHUB_API bool remove_account(uint32_t account_id);
/* False for an unknown account or a stream that does not upload. */
TALLYHUB_API bool set_access_token_for_account(uint32_t account_id, const char* token);

#ifdef __cplusplus
}
#endif

#endif /* TALLYHUB_TALLYHUB_H_ */
