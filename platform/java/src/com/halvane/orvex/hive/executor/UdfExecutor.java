// Copyright (c) the Orvex developers.

package com.halvane.orvex.hive.executor;

import java.io.File;
import java.io.IOException;
import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.lang.reflect.Constructor;
import java.lang.reflect.Field;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.charset.StandardCharsets;
import java.sql.Timestamp;
import java.time.LocalDate;
import java.time.LocalDateTime;
import java.time.LocalTime;
import java.util.ArrayList;
import java.util.List;

import org.apache.thrift.TException;

import com.halvane.orvex.common.InternalException;
import com.halvane.orvex.common.JniUtil;
import com.halvane.orvex.thrift.TColumnType;
import com.halvane.orvex.thrift.THiveUdfExecutorCtorParams;
import com.halvane.orvex.thrift.TPrimitiveType;

/**
 * Runs one Java user function for the native Hive UDF call, row by row.
 *
 * The native side owns four buffers whose addresses come with the
 * constructor's parameters: the argument values (each at its offset, in the
 * engine's slot form), one null byte per argument, the result value and the
 * result's null byte. Each evaluate() reads the arguments, calls the
 * function's evaluate method and writes the result back, so no Java object
 * crosses JNI per row. A STRING result's bytes live in native memory this
 * executor owns; they stay valid until the next evaluate() or close().
 */
public class UdfExecutor {
  // Offset of the date (a day number) in a TIMESTAMP slot, after the 8-byte
  // time of day in nanoseconds.
  private static final int TIMESTAMP_DATE_OFFSET = 8;
  // Offset of the length in a STRING slot, after the 8-byte pointer.
  private static final int STRING_LEN_OFFSET = 8;
  // The day number the slot's date counts in, of 1970-01-01.
  private static final long EPOCH_DAY_NUMBER = 2440588;
  // Day numbers of 1400-01-01 and 9999-12-31, the dates a timestamp may
  // hold; anything else (such as "not a date") is no value.
  private static final long MIN_DAY_NUMBER = 2232400;
  private static final long MAX_DAY_NUMBER = 5373484;

  private final String className;
  private final TPrimitiveType[] argTypes;
  private final TPrimitiveType retType;
  private final int[] inputOffsets;
  private final long inputNullsPtr;
  private final long inputBufferPtr;
  private final long outputNullPtr;
  private final long outputBufferPtr;

  private final URLClassLoader classLoader;
  private final Object udf;
  private final Method method;
  // Whether the method takes primitives: a NULL argument then has no value
  // to pass, and the result is NULL without a call.
  private final boolean[] primitiveParams;
  private final Object[] args;

  // The native memory behind the last STRING result; 0 when none.
  private long resultStringPtr = 0;
  private long resultStringCapacity = 0;

  public UdfExecutor(byte[] serializedParams) throws TException, InternalException {
    THiveUdfExecutorCtorParams params = new THiveUdfExecutorCtorParams();
    JniUtil.deserializeThrift(params, serializedParams);
    if (!params.getFn().isSetScalar_fn()) {
      throw new InternalException("The function has no class name (scalar_fn is unset)");
    }
    className = params.getFn().getScalar_fn().getSymbol();
    List<TColumnType> types = params.getFn().getArg_types();
    argTypes = new TPrimitiveType[types.size()];
    for (int i = 0; i < argTypes.length; ++i) argTypes[i] = primitive(types.get(i));
    retType = primitive(params.getFn().getRet_type());
    List<Integer> offsets = params.getInput_byte_offsets();
    if (offsets.size() != argTypes.length) {
      throw new InternalException("Got " + offsets.size() + " argument offsets for "
          + argTypes.length + " arguments");
    }
    inputOffsets = new int[offsets.size()];
    for (int i = 0; i < inputOffsets.length; ++i) inputOffsets[i] = offsets.get(i);
    inputNullsPtr = params.getInput_nulls_ptr();
    inputBufferPtr = params.getInput_buffer_ptr();
    outputNullPtr = params.getOutput_null_ptr();
    outputBufferPtr = params.getOutput_buffer_ptr();
    for (TPrimitiveType type : argTypes) accepted(type);
    accepted(retType);

    URLClassLoader loader = null;
    try {
      URL jar = new File(params.getLocal_location()).toURI().toURL();
      loader = new URLClassLoader(new URL[] {jar}, UdfExecutor.class.getClassLoader());
      Class<?> udfClass;
      try {
        udfClass = Class.forName(className, true, loader);
      } catch (ClassNotFoundException | LinkageError e) {
        throw new InternalException("Unable to load UDF class " + className + " from "
            + params.getLocal_location(), e);
      }
      method = findMethod(udfClass);
      primitiveParams = new boolean[argTypes.length];
      Class<?>[] paramTypes = method.getParameterTypes();
      for (int i = 0; i < paramTypes.length; ++i) primitiveParams[i] = paramTypes[i].isPrimitive();
      args = new Object[argTypes.length];
      try {
        Constructor<?> ctor = udfClass.getConstructor();
        udf = ctor.newInstance();
      } catch (InvocationTargetException e) {
        throw new InternalException("Unable to instantiate UDF class " + className, e.getCause());
      } catch (ReflectiveOperationException | RuntimeException e) {
        throw new InternalException("Unable to instantiate UDF class " + className, e);
      }
      classLoader = loader;
      loader = null;
    } catch (java.net.MalformedURLException e) {
      throw new InternalException("Bad jar path " + params.getLocal_location(), e);
    } finally {
      if (loader != null) closeQuietly(loader);
    }
  }

  /** Evaluates the function over the arguments now in the input buffers. */
  public void evaluate() throws InternalException {
    for (int i = 0; i < argTypes.length; ++i) {
      if (Memory.getByte(inputNullsPtr + i) != 0) {
        if (primitiveParams[i]) {
          Memory.putByte(outputNullPtr, (byte) 1);
          return;
        }
        args[i] = null;
      } else {
        args[i] = readValue(argTypes[i], inputBufferPtr + inputOffsets[i]);
        if (args[i] == null && primitiveParams[i]) {
          Memory.putByte(outputNullPtr, (byte) 1);
          return;
        }
      }
    }
    Object result;
    try {
      result = method.invoke(udf, args);
    } catch (InvocationTargetException e) {
      throw new InternalException("UDF " + className + " failed", e.getCause());
    } catch (IllegalAccessException | IllegalArgumentException e) {
      throw new InternalException("UDF " + className + " could not be called", e);
    }
    if (result == null) {
      Memory.putByte(outputNullPtr, (byte) 1);
      return;
    }
    writeResult(result);
    Memory.putByte(outputNullPtr, (byte) 0);
  }

  /** Frees the string memory and closes the jar. */
  public void close() throws IOException {
    if (resultStringPtr != 0) {
      Memory.freeMemory(resultStringPtr);
      resultStringPtr = 0;
      resultStringCapacity = 0;
    }
    classLoader.close();
  }

  private static TPrimitiveType primitive(TColumnType type) throws InternalException {
    if (type.getType() == null) throw new InternalException("A type the executor does not know");
    return type.getType();
  }

  /** The Java classes a value of 'type' can be passed as or returned from. */
  private static Class<?>[] accepted(TPrimitiveType type) throws InternalException {
    switch (type) {
      case BOOLEAN: return new Class<?>[] {Boolean.class, boolean.class};
      case TINYINT: return new Class<?>[] {Byte.class, byte.class};
      case SMALLINT: return new Class<?>[] {Short.class, short.class};
      case INT: return new Class<?>[] {Integer.class, int.class};
      case BIGINT: return new Class<?>[] {Long.class, long.class};
      case FLOAT: return new Class<?>[] {Float.class, float.class};
      case DOUBLE: return new Class<?>[] {Double.class, double.class};
      case STRING: return new Class<?>[] {String.class};
      case TIMESTAMP: return new Class<?>[] {Timestamp.class};
      default:
        throw new InternalException("Hive UDFs cannot take or return " + type);
    }
  }

  private static boolean isAccepted(Class<?> cls, TPrimitiveType type, boolean forResult)
      throws InternalException {
    for (Class<?> c : accepted(type)) {
      if (forResult ? c.isAssignableFrom(cls) : cls.isAssignableFrom(c)) return true;
    }
    return false;
  }

  /** The public evaluate method whose parameters and result fit the types. */
  private Method findMethod(Class<?> udfClass) throws InternalException {
    List<String> candidates = new ArrayList<>();
    for (Method m : udfClass.getMethods()) {
      if (!m.getName().equals("evaluate") || Modifier.isStatic(m.getModifiers())) continue;
      if (m.getParameterCount() != argTypes.length) continue;
      candidates.add(m.toString());
      Class<?>[] params = m.getParameterTypes();
      boolean fits = isAccepted(m.getReturnType(), retType, true);
      for (int i = 0; fits && i < params.length; ++i) {
        fits = isAccepted(params[i], argTypes[i], false);
      }
      if (fits) return m;
    }
    StringBuilder wanted = new StringBuilder();
    for (TPrimitiveType type : argTypes) {
      if (wanted.length() > 0) wanted.append(", ");
      wanted.append(type);
    }
    throw new InternalException("No evaluate method of " + className + " takes ("
        + wanted + ") and returns " + retType
        + (candidates.isEmpty() ? "; it has no evaluate method with "
               + argTypes.length + " arguments"
           : "; candidates: " + String.join(", ", candidates)));
  }

  private static Object readValue(TPrimitiveType type, long addr) {
    switch (type) {
      case BOOLEAN: return Memory.getByte(addr) != 0;
      case TINYINT: return Memory.getByte(addr);
      case SMALLINT: return Memory.getShort(addr);
      case INT: return Memory.getInt(addr);
      case BIGINT: return Memory.getLong(addr);
      case FLOAT: return Memory.getFloat(addr);
      case DOUBLE: return Memory.getDouble(addr);
      case STRING: {
        long ptr = Memory.getLong(addr);
        int len = Memory.getInt(addr + STRING_LEN_OFFSET);
        byte[] bytes = new byte[len];
        for (int i = 0; i < len; ++i) bytes[i] = Memory.getByte(ptr + i);
        return new String(bytes, StandardCharsets.UTF_8);
      }
      case TIMESTAMP: {
        long nanos = Memory.getLong(addr);
        long day = Integer.toUnsignedLong(Memory.getInt(addr + TIMESTAMP_DATE_OFFSET));
        if (day < MIN_DAY_NUMBER || day > MAX_DAY_NUMBER) return null;
        if (nanos < 0 || nanos >= LocalTime.MAX.toNanoOfDay() + 1) return null;
        return Timestamp.valueOf(LocalDateTime.of(
            LocalDate.ofEpochDay(day - EPOCH_DAY_NUMBER), LocalTime.ofNanoOfDay(nanos)));
      }
      default:
        throw new IllegalStateException("no path for " + type);
    }
  }

  private void writeResult(Object result) throws InternalException {
    long addr = outputBufferPtr;
    switch (retType) {
      case BOOLEAN: Memory.putByte(addr, (byte) (((Boolean) result) ? 1 : 0)); break;
      case TINYINT: Memory.putByte(addr, (Byte) result); break;
      case SMALLINT: Memory.putShort(addr, (Short) result); break;
      case INT: Memory.putInt(addr, (Integer) result); break;
      case BIGINT: Memory.putLong(addr, (Long) result); break;
      case FLOAT: Memory.putFloat(addr, (Float) result); break;
      case DOUBLE: Memory.putDouble(addr, (Double) result); break;
      case STRING: {
        byte[] bytes = ((String) result).getBytes(StandardCharsets.UTF_8);
        if (bytes.length > resultStringCapacity) {
          // Grows by doubling, so a column of growing strings reallocates
          // only a few times.
          long capacity = Math.max(bytes.length, 2 * resultStringCapacity);
          long ptr = Memory.allocateMemory(capacity);
          if (resultStringPtr != 0) Memory.freeMemory(resultStringPtr);
          resultStringPtr = ptr;
          resultStringCapacity = capacity;
        }
        for (int i = 0; i < bytes.length; ++i) Memory.putByte(resultStringPtr + i, bytes[i]);
        Memory.putLong(addr, resultStringPtr);
        Memory.putInt(addr + STRING_LEN_OFFSET, bytes.length);
        break;
      }
      case TIMESTAMP: {
        LocalDateTime t = ((Timestamp) result).toLocalDateTime();
        long day = t.toLocalDate().toEpochDay() + EPOCH_DAY_NUMBER;
        if (day < MIN_DAY_NUMBER || day > MAX_DAY_NUMBER) {
          throw new InternalException("UDF " + className + " returned a timestamp out of range: "
              + result);
        }
        Memory.putLong(addr, t.toLocalTime().toNanoOfDay());
        Memory.putInt(addr + TIMESTAMP_DATE_OFFSET, (int) day);
        break;
      }
      default:
        throw new IllegalStateException("no path for " + retType);
    }
  }

  private static void closeQuietly(URLClassLoader loader) {
    try {
      loader.close();
    } catch (IOException e) {
      // Nothing else to do: the constructor's own failure is the one to report.
    }
  }

  /**
   * Native memory through sun.misc.Unsafe. The class is reached by reflection
   * and its methods through method handles: naming it in source makes javac
   * warn with no way to silence it. The handles are constants, so the JIT
   * compiles each call to a plain load or store.
   */
  static final class Memory {
    private static final MethodHandle GET_BYTE;
    private static final MethodHandle PUT_BYTE;
    private static final MethodHandle GET_SHORT;
    private static final MethodHandle PUT_SHORT;
    private static final MethodHandle GET_INT;
    private static final MethodHandle PUT_INT;
    private static final MethodHandle GET_LONG;
    private static final MethodHandle PUT_LONG;
    private static final MethodHandle GET_FLOAT;
    private static final MethodHandle PUT_FLOAT;
    private static final MethodHandle GET_DOUBLE;
    private static final MethodHandle PUT_DOUBLE;
    private static final MethodHandle ALLOCATE;
    private static final MethodHandle FREE;

    static {
      try {
        Class<?> cls = Class.forName("sun.misc.Unsafe");
        Field field = cls.getDeclaredField("theUnsafe");
        field.setAccessible(true);
        Object unsafe = field.get(null);
        MethodHandles.Lookup lookup = MethodHandles.lookup();
        GET_BYTE = getter(lookup, cls, unsafe, "getByte", byte.class);
        PUT_BYTE = putter(lookup, cls, unsafe, "putByte", byte.class);
        GET_SHORT = getter(lookup, cls, unsafe, "getShort", short.class);
        PUT_SHORT = putter(lookup, cls, unsafe, "putShort", short.class);
        GET_INT = getter(lookup, cls, unsafe, "getInt", int.class);
        PUT_INT = putter(lookup, cls, unsafe, "putInt", int.class);
        GET_LONG = getter(lookup, cls, unsafe, "getLong", long.class);
        PUT_LONG = putter(lookup, cls, unsafe, "putLong", long.class);
        GET_FLOAT = getter(lookup, cls, unsafe, "getFloat", float.class);
        PUT_FLOAT = putter(lookup, cls, unsafe, "putFloat", float.class);
        GET_DOUBLE = getter(lookup, cls, unsafe, "getDouble", double.class);
        PUT_DOUBLE = putter(lookup, cls, unsafe, "putDouble", double.class);
        ALLOCATE = lookup.findVirtual(cls, "allocateMemory",
            MethodType.methodType(long.class, long.class)).bindTo(unsafe);
        FREE = lookup.findVirtual(cls, "freeMemory",
            MethodType.methodType(void.class, long.class)).bindTo(unsafe);
      } catch (ReflectiveOperationException e) {
        throw new ExceptionInInitializerError(e);
      }
    }

    private static MethodHandle getter(MethodHandles.Lookup lookup, Class<?> cls, Object unsafe,
        String name, Class<?> type) throws ReflectiveOperationException {
      return lookup.findVirtual(cls, name, MethodType.methodType(type, long.class)).bindTo(unsafe);
    }

    private static MethodHandle putter(MethodHandles.Lookup lookup, Class<?> cls, Object unsafe,
        String name, Class<?> type) throws ReflectiveOperationException {
      return lookup.findVirtual(cls, name, MethodType.methodType(void.class, long.class, type))
          .bindTo(unsafe);
    }

    private static RuntimeException rethrow(Throwable t) {
      if (t instanceof RuntimeException) throw (RuntimeException) t;
      if (t instanceof Error) throw (Error) t;
      throw new IllegalStateException(t);
    }

    static byte getByte(long addr) {
      try { return (byte) GET_BYTE.invokeExact(addr); } catch (Throwable t) { throw rethrow(t); }
    }

    static void putByte(long addr, byte v) {
      try { PUT_BYTE.invokeExact(addr, v); } catch (Throwable t) { throw rethrow(t); }
    }

    static short getShort(long addr) {
      try { return (short) GET_SHORT.invokeExact(addr); } catch (Throwable t) { throw rethrow(t); }
    }

    static void putShort(long addr, short v) {
      try { PUT_SHORT.invokeExact(addr, v); } catch (Throwable t) { throw rethrow(t); }
    }

    static int getInt(long addr) {
      try { return (int) GET_INT.invokeExact(addr); } catch (Throwable t) { throw rethrow(t); }
    }

    static void putInt(long addr, int v) {
      try { PUT_INT.invokeExact(addr, v); } catch (Throwable t) { throw rethrow(t); }
    }

    static long getLong(long addr) {
      try { return (long) GET_LONG.invokeExact(addr); } catch (Throwable t) { throw rethrow(t); }
    }

    static void putLong(long addr, long v) {
      try { PUT_LONG.invokeExact(addr, v); } catch (Throwable t) { throw rethrow(t); }
    }

    static float getFloat(long addr) {
      try { return (float) GET_FLOAT.invokeExact(addr); } catch (Throwable t) { throw rethrow(t); }
    }

    static void putFloat(long addr, float v) {
      try { PUT_FLOAT.invokeExact(addr, v); } catch (Throwable t) { throw rethrow(t); }
    }

    static double getDouble(long addr) {
      try {
        return (double) GET_DOUBLE.invokeExact(addr);
      } catch (Throwable t) {
        throw rethrow(t);
      }
    }

    static void putDouble(long addr, double v) {
      try { PUT_DOUBLE.invokeExact(addr, v); } catch (Throwable t) { throw rethrow(t); }
    }

    static long allocateMemory(long bytes) {
      try { return (long) ALLOCATE.invokeExact(bytes); } catch (Throwable t) { throw rethrow(t); }
    }

    static void freeMemory(long addr) {
      try { FREE.invokeExact(addr); } catch (Throwable t) { throw rethrow(t); }
    }
  }
}
