// Copyright (c) the Orvex developers.

package com.halvane.orvex.extdatasource;

import java.io.File;
import java.io.IOException;
import java.lang.reflect.InvocationTargetException;
import java.net.MalformedURLException;
import java.net.URL;
import java.net.URLClassLoader;

import org.apache.thrift.TBase;
import org.apache.thrift.TException;

import com.halvane.orvex.common.InternalException;
import com.halvane.orvex.common.JniUtil;
import com.halvane.orvex.extdatasource.thrift.TCloseParams;
import com.halvane.orvex.extdatasource.thrift.TGetNextParams;
import com.halvane.orvex.extdatasource.thrift.TOpenParams;
import com.halvane.orvex.extdatasource.v1.ExternalDataSource;

/**
 * Runs one scan of a user's data source for the native data-source scan:
 * loads the class from the local copy of its jar with a class loader of its
 * own (so that jars of different data sources do not see each other's
 * classes) and passes open, getNext and close through as binary-serialized
 * messages. Exceptions of the data source reach the native side unchanged;
 * a data source that returns no result at all fails with an
 * InternalException naming it.
 */
public class ExternalDataSourceExecutor {
  /** The only API version this executor speaks. */
  public static final String API_VERSION_V1 = "V1";

  private final String className;
  private final URLClassLoader classLoader;
  private final ExternalDataSource dataSource;

  public ExternalDataSourceExecutor(String jarPath, String className, String apiVersion)
      throws InternalException {
    if (!API_VERSION_V1.equals(apiVersion)) {
      throw new InternalException("Unsupported data source API version '" + apiVersion
          + "' for " + className + "; supported: " + API_VERSION_V1);
    }
    this.className = className;
    URL jar;
    try {
      jar = new File(jarPath).toURI().toURL();
    } catch (MalformedURLException e) {
      throw new InternalException("Invalid data source jar path " + jarPath, e);
    }
    URLClassLoader loader =
        new URLClassLoader(new URL[] {jar}, ExternalDataSourceExecutor.class.getClassLoader());
    try {
      Class<?> cl;
      try {
        cl = Class.forName(className, true, loader);
      } catch (ClassNotFoundException | LinkageError e) {
        throw new InternalException("Unable to load data source class " + className, e);
      }
      if (!ExternalDataSource.class.isAssignableFrom(cl)) {
        throw new InternalException("Data source class " + className + " does not implement "
            + ExternalDataSource.class.getName());
      }
      try {
        dataSource = (ExternalDataSource) cl.getConstructor().newInstance();
      } catch (InvocationTargetException e) {
        throw new InternalException("Constructor of data source class " + className
            + " failed: " + e.getCause(), e.getCause());
      } catch (ReflectiveOperationException e) {
        throw new InternalException("Unable to instantiate data source class " + className
            + " (a public constructor without arguments is required)", e);
      }
    } catch (InternalException | RuntimeException | Error e) {
      closeQuietly(loader);
      throw e;
    }
    classLoader = loader;
  }

  public byte[] open(byte[] serializedParams) throws TException, InternalException {
    TOpenParams params = new TOpenParams();
    read(params, serializedParams);
    return write(dataSource.open(params), "open");
  }

  public byte[] getNext(byte[] serializedParams) throws TException, InternalException {
    TGetNextParams params = new TGetNextParams();
    read(params, serializedParams);
    return write(dataSource.getNext(params), "getNext");
  }

  /** Closes the data source, then the class loader, whatever close does. */
  public byte[] close(byte[] serializedParams) throws TException, InternalException {
    try {
      TCloseParams params = new TCloseParams();
      read(params, serializedParams);
      return write(dataSource.close(params), "close");
    } finally {
      closeQuietly(classLoader);
    }
  }

  private byte[] write(TBase<?, ?> result, String method) throws TException, InternalException {
    if (result == null) {
      throw new InternalException("Data source " + className + " returned null from " + method);
    }
    return JniUtil.serializeThrift(result);
  }

  private static void read(TBase<?, ?> msg, byte[] serialized) throws TException {
    JniUtil.deserializeThrift(msg, serialized);
  }

  private static void closeQuietly(URLClassLoader loader) {
    try {
      loader.close();
    } catch (IOException e) {
      // The jar stays open until the loader is collected; nothing else is lost.
    }
  }
}
