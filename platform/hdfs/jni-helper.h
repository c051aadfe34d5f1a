/* Copyright (c) the Orvex developers.
 *
 * The HDFS client's JVM half: every thread that calls Java gets its JNI
 * environment here.
 */

#ifndef ORVEX_PLATFORM_HDFS_JNI_HELPER_H
#define ORVEX_PLATFORM_HDFS_JNI_HELPER_H

#include <jni.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Options of the JVM besides the class path, separated by blanks. */
#define ORVEX_JVM_OPTS_ENV "LIBHDFS_OPTS"

/* The calling thread's JNI environment, or NULL (with the reason on stderr)
 * when there is no JVM and none can be created.
 *
 * The first call in a process that has no JVM creates one, with the class
 * path from CLASSPATH (which must be set), -Xrs (the JVM installs no handlers
 * for termination signals: the process keeps its own) and the options in
 * LIBHDFS_OPTS; the creating thread is attached to it. Later calls from
 * other threads attach them as daemon threads, named after the native
 * thread, so that the JVM never waits for them; such a thread is detached
 * when it exits. A thread that was already attached (a Java thread calling
 * native code, or one attached by its own code) is used as it is and never
 * detached here.
 *
 * A failed creation is reported on each call that tries it; the JVM may
 * refuse to be created again after a failure partway through. */
JNIEnv* getJNIEnv(void);

#ifdef __cplusplus
}
#endif

#endif
