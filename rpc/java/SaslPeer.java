// Copyright (c) the Orvex developers.
//
// An independent peer for the SASL transport's wire format: the Thrift
// library's own Java transports. sasl-interop-test runs it against our
// server and our client.
//
//   SaslPeer client PORT USER PASSWORD SIZE...  PLAIN client; for each size
//       sends that many bytes and expects them echoed; prints "ok".
//   SaslPeer server USER PASSWORD SIZE...       CRAM-MD5 server on a free
//       port (printed as "port N"); echoes each size; prints "ok USER".
//   SaslPeer gssapi-client PORT PRINCIPAL KEYTAB SIZE...  as 'client', with
//       GSSAPI, logged in from the keytab (java.security.krb5.conf names the
//       Kerberos configuration).
//   SaslPeer gssapi-server PRINCIPAL KEYTAB SIZE...  as 'server', with GSSAPI
//       for PRINCIPAL from the keytab.

import java.net.ServerSocket;
import java.security.PrivilegedExceptionAction;
import javax.security.auth.Subject;
import javax.security.auth.login.AppConfigurationEntry;
import javax.security.auth.login.Configuration;
import javax.security.auth.login.LoginContext;
import java.net.Socket;
import java.util.HashMap;
import javax.security.auth.callback.Callback;
import javax.security.auth.callback.CallbackHandler;
import javax.security.auth.callback.NameCallback;
import javax.security.auth.callback.PasswordCallback;
import javax.security.sasl.AuthorizeCallback;
import org.apache.thrift.transport.TSaslClientTransport;
import org.apache.thrift.transport.TSaslServerTransport;
import org.apache.thrift.transport.TSocket;
import org.apache.thrift.transport.TTransport;

public class SaslPeer {
  static byte[] pattern(int size) {
    byte[] b = new byte[size];
    for (int i = 0; i < size; ++i) b[i] = (byte) (i * 31 + 7);
    return b;
  }

  static CallbackHandler credentials(String user, String password) {
    return (Callback[] callbacks) -> {
      for (Callback c : callbacks) {
        if (c instanceof NameCallback) {
          ((NameCallback) c).setName(user);
        } else if (c instanceof PasswordCallback) {
          ((PasswordCallback) c).setPassword(password.toCharArray());
        } else if (c instanceof AuthorizeCallback) {
          AuthorizeCallback a = (AuthorizeCallback) c;
          a.setAuthorized(a.getAuthenticationID().equals(a.getAuthorizationID()));
        }
      }
    };
  }

  static void exchange(TTransport t, String[] args, int first) throws Exception {
    for (int i = first; i < args.length; ++i) {
      int size = Integer.parseInt(args[i]);
      byte[] sent = pattern(size);
      t.write(sent);
      t.flush();
      byte[] got = new byte[size];
      t.readAll(got, 0, size);
      if (!java.util.Arrays.equals(sent, got)) throw new Exception("echo differs, size " + size);
    }
  }

  static Subject login(String principal, String keytab, boolean initiator) throws Exception {
    Configuration conf = new Configuration() {
        @Override
        public AppConfigurationEntry[] getAppConfigurationEntry(String name) {
          HashMap<String, String> options = new HashMap<>();
          options.put("useKeyTab", "true");
          options.put("keyTab", keytab);
          options.put("principal", principal);
          options.put("storeKey", "true");
          options.put("doNotPrompt", "true");
          options.put("isInitiator", initiator ? "true" : "false");
          return new AppConfigurationEntry[] {new AppConfigurationEntry(
              "com.sun.security.auth.module.Krb5LoginModule",
              AppConfigurationEntry.LoginModuleControlFlag.REQUIRED, options)};
        }
      };
    LoginContext login = new LoginContext("orvex", new Subject(), null, conf);
    login.login();
    return login.getSubject();
  }

  public static void main(String[] args) throws Exception {
    if (args[0].equals("gssapi-server")) {
      Subject subject = login(args[1], args[2], false);
      try (ServerSocket listener = new ServerSocket(0, 1,
               java.net.InetAddress.getByName("127.0.0.1"))) {
        System.out.println("port " + listener.getLocalPort());
        System.out.flush();
        Socket s = listener.accept();
        String user = Subject.doAs(subject, (PrivilegedExceptionAction<String>) () -> {
          HashMap<String, String> props = new HashMap<>();
          props.put("javax.security.sasl.qop", "auth");
          TSaslServerTransport t = new TSaslServerTransport("GSSAPI", "orvex", "localhost",
              props, credentials("", ""), new TSocket(s));
          t.open();
          for (int i = 3; i < args.length; ++i) {
            int size = Integer.parseInt(args[i]);
            byte[] got = new byte[size];
            t.readAll(got, 0, size);
            t.write(got);
            t.flush();
          }
          String id = t.getSaslServer().getAuthorizationID();
          t.close();
          return id;
        });
        System.out.println("ok " + user);
      }
    } else if (args[0].equals("gssapi-client")) {
      Subject subject = login(args[2], args[3], true);
      Subject.doAs(subject, (PrivilegedExceptionAction<Void>) () -> {
        HashMap<String, String> props = new HashMap<>();
        props.put("javax.security.sasl.qop", "auth");
        TTransport t = new TSaslClientTransport("GSSAPI", null, "orvex", "localhost", props,
            null, new TSocket("127.0.0.1", Integer.parseInt(args[1])));
        t.open();
        exchange(t, args, 4);
        t.close();
        return null;
      });
      System.out.println("ok");
    } else if (args[0].equals("client")) {
      TTransport t = new TSaslClientTransport("PLAIN", null, "orvex", "localhost",
          new HashMap<String, String>(), credentials(args[2], args[3]),
          new TSocket("127.0.0.1", Integer.parseInt(args[1])));
      t.open();
      for (int i = 4; i < args.length; ++i) {
        int size = Integer.parseInt(args[i]);
        byte[] sent = pattern(size);
        t.write(sent);
        t.flush();
        byte[] got = new byte[size];
        t.readAll(got, 0, size);
        if (!java.util.Arrays.equals(sent, got)) throw new Exception("echo differs, size " + size);
      }
      t.close();
      System.out.println("ok");
    } else {
      try (ServerSocket listener = new ServerSocket(0, 1,
               java.net.InetAddress.getByName("127.0.0.1"))) {
        System.out.println("port " + listener.getLocalPort());
        System.out.flush();
        Socket s = listener.accept();
        TSaslServerTransport t = new TSaslServerTransport("CRAM-MD5", "orvex", "localhost",
            new HashMap<String, String>(), credentials(args[1], args[2]), new TSocket(s));
        t.open();
        for (int i = 3; i < args.length; ++i) {
          int size = Integer.parseInt(args[i]);
          byte[] got = new byte[size];
          t.readAll(got, 0, size);
          t.write(got);
          t.flush();
        }
        System.out.println("ok " + t.getSaslServer().getAuthorizationID());
        t.close();
      }
    }
  }
}
