// Copyright (c) the Orvex developers.

package com.halvane.orvex.service;

import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;

import org.apache.thrift.TBase;
import org.apache.thrift.TException;
import org.apache.thrift.TSerializer;
import org.apache.thrift.protocol.TBinaryProtocol;
import org.slf4j.Logger;
import org.slf4j.LoggerFactory;

import com.halvane.orvex.planner.CatalogCache;
import com.halvane.orvex.planner.CatalogSnapshot;
import com.halvane.orvex.planner.Frontend;
import com.halvane.orvex.planner.Manifest;
import com.halvane.orvex.planner.LoadData;
import com.halvane.orvex.planner.Metadata;
import com.halvane.orvex.planner.PlannerException;
import com.halvane.orvex.planner.ThriftLimits;
import com.halvane.orvex.thrift.TCatalogObject;
import com.halvane.orvex.thrift.TCatalogObjectRefusal;
import com.halvane.orvex.thrift.TDescribeTableParams;
import com.halvane.orvex.thrift.TGetDataSrcsParams;
import com.halvane.orvex.thrift.TGetDbsParams;
import com.halvane.orvex.thrift.TGetDbsResult;
import com.halvane.orvex.thrift.TGetFunctionsParams;
import com.halvane.orvex.thrift.TGetDataSrcsResult;
import com.halvane.orvex.thrift.TGetHadoopConfigRequest;
import com.halvane.orvex.thrift.TGetHadoopConfigResponse;
import com.halvane.orvex.thrift.TGetTablesParams;
import com.halvane.orvex.thrift.TGetTablesResult;
import com.halvane.orvex.thrift.TLoadDataReq;
import com.halvane.orvex.thrift.TMetadataOpRequest;
import com.halvane.orvex.thrift.TQueryCtx;
import com.halvane.orvex.thrift.TShowStatsParams;
import com.halvane.orvex.thrift.TTableName;
import com.halvane.orvex.thrift.TUpdateCatalogCacheResponse;

/**
 * The query daemon's planner: one instance per daemon, shared by every
 * caller, so it keeps no state of a call in its fields. Each entry point
 * takes and returns binary-serialised Thrift structures; every failure is an
 * exception whose text is the client's error message.
 */
public class JniFrontend {
  private static final Logger LOG = LoggerFactory.getLogger(JniFrontend.class);

  private final String serverName;
  private final String authorizationPolicyFile;
  private final String sentryConfigFile;
  private final CatalogCache catalog = new CatalogCache();
  private final Frontend frontend;

  public JniFrontend(boolean lazy, String serverName, String authorizationPolicyFile,
      String sentryConfigFile, String authPolicyProviderClass, int orvexLogLevel, int otherLogLevel)
      throws PlannerException {
    this.serverName = serverName;
    this.authorizationPolicyFile = authorizationPolicyFile;
    this.sentryConfigFile = sentryConfigFile;
    // Until the catalog daemon publishes, and for daemons on their own, a
    // directory of catalog objects stands for the catalog topic.
    String dir = System.getProperty("orvex.planner.catalog_dir");
    if (dir != null && !dir.isEmpty()) catalog.loadDirectory(Paths.get(dir));
    // Tests plan with a changed copy of the manifest to show that the
    // back end's checks catch a planner that disagrees with the build.
    String manifestFile = System.getProperty("orvex.planner.manifest_file");
    Manifest manifest = Manifest.get();
    if (manifestFile != null && !manifestFile.isEmpty()) {
      try (java.io.Reader in = java.nio.file.Files.newBufferedReader(Paths.get(manifestFile))) {
        manifest = Manifest.read(in, manifestFile);
      } catch (java.io.IOException e) {
        throw new PlannerException("Cannot read the manifest " + manifestFile + ": " + e.getMessage());
      }
    }
    frontend = new Frontend(catalog, manifest);
  }

  private static <T> T guard(JniCalls.Call<T> call) throws PlannerException {
    return JniCalls.guard("planner", call);
  }

  private static <T extends org.apache.thrift.TBase<?, ?>> T read(T into, byte[] bytes) throws TException {
    return JniCalls.read(into, bytes);
  }

  /**
   * A refusal's text for the daemon's log: line breaks become blanks, and a
   * text longer than 1024 characters is cut there (object names in it come
   * from the topic, which anyone reaching the statestore writes).
   */
  private static String oneLine(String text) {
    String t = text.replace('\n', ' ').replace('\r', ' ');
    return t.length() > 1024 ? t.substring(0, 1024) + "..." : t;
  }

  private static byte[] write(org.apache.thrift.TBase<?, ?> message) throws TException {
    return JniCalls.write(message);
  }

  public byte[] createExecRequest(byte[] thriftQueryContext) throws PlannerException {
    return guard(() -> write(frontend.createExecRequest(read(new TQueryCtx(), thriftQueryContext))));
  }

  public String getExplainPlan(byte[] thriftQueryContext) throws PlannerException {
    return guard(() -> frontend.explain(read(new TQueryCtx(), thriftQueryContext)));
  }

  /** One key of the Hadoop configuration (the file the JVM property orvex.hadoop.config_file names). */
  public byte[] getHadoopConfig(byte[] serializedRequest) throws PlannerException {
    return guard(() -> {
      TGetHadoopConfigRequest r = read(new TGetHadoopConfigRequest(), serializedRequest);
      TGetHadoopConfigResponse resp = new TGetHadoopConfigResponse();
      String v = r.getName() == null ? null : Metadata.hadoopConfig().getProperty(r.getName());
      if (v != null) resp.setValue(v);
      return write(resp);
    });
  }

  /** The whole configuration for "/varz": values of secret keys redacted, HTML escaped. */
  public String getHadoopConfig(boolean asText) throws PlannerException {
    return guard(() -> Metadata.renderHadoopConfig(asText));
  }

  /**
   * The planner enforces no authorization, so a daemon configured for it
   * must not start and run every statement unchecked.
   */
  public String checkConfiguration() {
    List<String> set = new ArrayList<>();
    if (serverName != null && !serverName.isEmpty()) set.add("--server_name");
    if (authorizationPolicyFile != null && !authorizationPolicyFile.isEmpty()) {
      set.add("--authorization_policy_file");
    }
    if (sentryConfigFile != null && !sentryConfigFile.isEmpty()) set.add("--sentry_config");
    if (set.isEmpty()) return "";
    return "Authorization is configured (" + String.join(", ", set)
        + ") but this planner enforces no authorization; unset these flags to run without it";
  }

  public byte[] updateCatalogCache(byte[] thriftCatalogUpdate) throws PlannerException {
    return guard(() -> {
      if (thriftCatalogUpdate == null) throw new TException("no request");
      CatalogCache.UpdateOutcome out = catalog.apply(thriftCatalogUpdate);
      TUpdateCatalogCacheResponse resp = new TUpdateCatalogCacheResponse();
      resp.setCatalog_service_id(out.catalogServiceId != null ? out.catalogServiceId
          : new com.halvane.orvex.thrift.TUniqueId(0, 0));
      // The daemon names the topic entry of each refusal in its own log and
      // counts it; this log flushes when its logger does.
      List<TCatalogObjectRefusal> refused = new ArrayList<>();
      for (CatalogCache.Refusal r : out.refusals) {
        LOG.error("Catalog update: " + r.text);
        refused.add(new TCatalogObjectRefusal(r.removal, r.index, oneLine(r.text), r.lasting));
      }
      resp.setRefused_objects(refused);
      return write(resp);
    });
  }

  public byte[] getTableNames(byte[] thriftGetTablesParams) throws PlannerException {
    return guard(() -> {
      TGetTablesParams p = read(new TGetTablesParams(), thriftGetTablesParams);
      CatalogSnapshot s = catalog.snapshot();
      String db = p.isSetDb() ? p.getDb() : "default";
      return write(new TGetTablesResult(CatalogCache.tableNames(s, db, p.isSetPattern() ? p.getPattern() : null)));
    });
  }

  public byte[] describeTable(byte[] thriftDescribeTableParams) throws PlannerException {
    return guard(() -> {
      TDescribeTableParams p = read(new TDescribeTableParams(), thriftDescribeTableParams);
      return write(Metadata.describe(catalog.snapshot(), p));
    });
  }

  public String showCreateTable(byte[] thriftTableName) throws PlannerException {
    return guard(() -> {
      TTableName n = read(new TTableName(), thriftTableName);
      return Metadata.showCreateTable(catalog.snapshot(), n.getDb_name(), n.getTable_name());
    });
  }

  public byte[] getDbNames(byte[] thriftGetDbsParams) throws PlannerException {
    return guard(() -> {
      TGetDbsParams p = read(new TGetDbsParams(), thriftGetDbsParams);
      return write(new TGetDbsResult(CatalogCache.dbNames(catalog.snapshot(),
          p.isSetPattern() ? p.getPattern() : null)));
    });
  }

  public byte[] getDataSrcMetadata(byte[] thriftParams) throws PlannerException {
    return guard(() -> {
      TGetDataSrcsParams p = read(new TGetDataSrcsParams(), thriftParams);
      return write(Metadata.dataSources(catalog.snapshot(), p.isSetPattern() ? p.getPattern() : null));
    });
  }

  public byte[] getStats(byte[] thriftShowStatsParams) throws PlannerException {
    return guard(() -> {
      TShowStatsParams p = read(new TShowStatsParams(), thriftShowStatsParams);
      if (p.getTable_name() == null) throw new PlannerException("Invalid request: no table");
      return write(Metadata.stats(catalog.snapshot(), p));
    });
  }

  public byte[] getFunctions(byte[] thriftGetFunctionsParams) throws PlannerException {
    return guard(() -> {
      TGetFunctionsParams p = read(new TGetFunctionsParams(), thriftGetFunctionsParams);
      return write(Metadata.functions(catalog.snapshot(), frontend.manifest(), p.getType(),
          p.isSetDb() ? p.getDb() : null, p.isSetPattern() ? p.getPattern() : null));
    });
  }

  public byte[] getCatalogObject(byte[] thriftParams) throws PlannerException {
    return guard(() -> {
      TCatalogObject desc = read(new TCatalogObject(), thriftParams);
      return write(Metadata.catalogObject(catalog.snapshot(), desc));
    });
  }

  public byte[] execHiveServer2MetadataOp(byte[] metadataOpsParams) throws PlannerException {
    return guard(() -> {
      TMetadataOpRequest r = read(new TMetadataOpRequest(), metadataOpsParams);
      return write(Metadata.hiveServer2(catalog.snapshot(), frontend.manifest(), r));
    });
  }

  public void setCatalogInitialized() {}

  public byte[] loadTableData(byte[] thriftLoadTableDataParams) throws PlannerException {
    return guard(() -> {
      TLoadDataReq r = read(new TLoadDataReq(), thriftLoadTableDataParams);
      if (!LoadData.enabled()) throw new PlannerException("LOAD DATA is not supported");
      return write(LoadData.load(catalog.snapshot(), r));
    });
  }
}
