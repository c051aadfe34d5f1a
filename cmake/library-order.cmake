# The project's libraries, bottom-up. A library links only libraries listed
# before it (orvex_library and orvex_thrift_library refuse anything else at
# configure time), so the graph has no cycle. A new library goes in here,
# above everything it links and below everything that links it. An entry
# ending in "*" covers every library whose name starts with the rest; such
# libraries may link each other in the order they are defined.
# docs/implementation-notes.md ("Library layers") says what each layer holds.
set(ORVEX_LIBRARY_ORDER
  # String utilities; the interface definitions' generated code; the
  # platform's stand-ins.
  orvex_gutil
  gen_*
  orvex_postgres_sandbox
  orvex_test_port
  orvex_hdfs
  # Status, flags, logging, stack traces.
  orvex_common
  # The Avro schema parser.
  orvex_avro_schema
  # Machine description, clocks, locks, queues, small utilities, column types
  # and the text parsers.
  orvex_base
  # Field positions in delimited text.
  orvex_text_parser
  # Thrift serialization, configuration and comparisons.
  orvex_thrift_util
  # The HTTP engine, the web server and the metric registry, threads.
  orvex_httpd
  orvex_web
  orvex_thread
  orvex_thread_resource
  orvex_hdfs_util
  # The JNI bridge; metrics; profiles; memory; codecs.
  orvex_jni
  orvex_daemon_metrics
  orvex_memory_metrics
  orvex_profile
  orvex_memory
  orvex_io
  orvex_tmp_file
  orvex_codec
  orvex_profile_archive
  # Values; the byte algorithms of the string built-ins; the time-zone
  # database; the UDF interface's context; the code generator.
  orvex_values
  # The PLAIN values and dictionaries of Parquet pages.
  orvex_parquet_encoding
  orvex_string_ops
  orvex_timezone
  orvex_udf
  orvex_codegen
  # Thrift servers, clients and authentication.
  orvex_rpc
  orvex_client_cache
  # The statestore: failure detectors, topics, subscriber records; the
  # subscriber.
  orvex_statestore
  orvex_statestore_subscriber
  # The scheduler: membership, scan-range placement, fragment instances,
  # the query schedule.
  orvex_scheduler
  # The planner bridge (the JVM's planner behind the Frontend interface).
  orvex_frontend
  # Pages, start-up services, the start-up, the execution environment.
  orvex_default_pages
  orvex_runtime
  orvex_init
  orvex_exec_env
  orvex_runtime_state
  # Rows and the expressions evaluated over them: expressions log through
  # the fragment's state and bind built-ins through the library cache.
  orvex_rows
  # Text fields into slots.
  orvex_text
  # Spilling: the buffered block manager.
  orvex_block_mgr
  # Sorting within a block budget: sorted runs, their merger, the sorter.
  orvex_sort
  # The receiving end of exchanges: the data-stream manager's operations and
  # its receivers (the environment only constructs the manager).
  orvex_data_stream
  # The operators of a fragment instance.
  orvex_exec
  # One fragment instance run from its request: runtime state, tree, sink,
  # reports.
  orvex_fragment_executor
  orvex_coordinator
  orvex_backend_service
  # The catalog daemon's catalog: the Java catalog's wrapper, the
  # catalog-object keys, the catalog server with its topic publication and
  # its catalog-service handler (the query daemon parses the keys too).
  orvex_catalog
  # The query daemon: query options, sessions, the server object and its
  # Thrift servers, the internal-service handlers, the frontend-support
  # natives.
  orvex_service
  # A query daemon or a statestore inside the calling process (drennick).
  orvex_in_process_servers
  # Test support.
  orvex_thrift_wire_inspector
  orvex_thrift_fuzz
  orvex_rpc_test_util
  orvex_hs2_test_client
  orvex_row_batch_fuzz
  orvex_text_parser_fuzz
  orvex_expr_test_util
  orvex_statestore_test_util
  orvex_exec_testutil
  orvex_scan_fuzz
  orvex_data_stream_fuzz
  orvex_fragment_fuzz
  orvex_parquet_fuzz
  orvex_cluster_testutil
)
