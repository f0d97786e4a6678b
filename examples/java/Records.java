// Multivalue records from a Java program, with PgJDBC.
//
//     java -cp /usr/share/java/postgresql.jar:/usr/share/java/junixsocket-common.jar \
//         examples/java/Records.java DBNAME [CHANNEL]
//
// Does what examples/python/records.py does, with the same libpq environment
// (PGHOST, a socket directory or a host, PGPORT, PGUSER): typed rows of the
// demo table customer (text records in a SQL_ASCII database, bytea in a UTF8
// one), a multivalued field as rows, a value and a whole field changed
// through parameters, a record built here and inserted, a call to the
// application server on CHANNEL (default demo), all rolled back at the end.
//
// PgJDBC insists on the client encoding UTF8: a String parameter goes as
// UTF-8 (two bytes for each mark) and text holding a mark fails on its way
// out. So anything holding a mark travels as bytes, which setBytes and
// getBytes carry as bytea: parts are read with kavrin_extract_bytea, written
// with setBytes (a text record takes a bytea part, kavrin_record_text makes a
// text record from bytes), and records are shown with kavrin_show.

import java.io.ByteArrayOutputStream;
import java.nio.charset.StandardCharsets;
import java.sql.Array;
import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.PreparedStatement;
import java.sql.ResultSet;
import java.sql.SQLException;
import java.sql.Statement;
import java.util.ArrayList;
import java.util.List;
import java.util.Properties;

public class Records {
    static final byte FIELD = (byte) 0xfe;
    static final byte VALUE = (byte) 0xfd;

    // Bytes and marks joined into one byte string.
    static byte[] bytes(Object... pieces) {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        for (Object piece : pieces) {
            if (piece instanceof Byte)
                out.write((Byte) piece);
            else
                out.writeBytes(((String) piece).getBytes(StandardCharsets.US_ASCII));
        }
        return out.toByteArray();
    }

    // Bytes of a part as readable text: marks as ^ ] \ (the program's own
    // shorthand; kavrin_show escapes what this leaves ambiguous).
    static String show(byte[] part) {
        return new String(part, StandardCharsets.ISO_8859_1)
            .replace('\u00fe', '^').replace('\u00fd', ']').replace('\u00fc', '\\');
    }

    static String cell(Object value) throws SQLException {
        if (value == null)
            return "NULL";
        if (value instanceof byte[])
            return show((byte[]) value);
        if (value instanceof Array) {
            List<String> cells = new ArrayList<>();
            for (Object element : (Object[]) ((Array) value).getArray())
                cells.add(cell(element));
            return "[" + String.join(", ", cells) + "]";
        }
        return value.toString();
    }

    // The libpq environment as a PgJDBC URL: a PGHOST that is a directory
    // names a Unix socket, which PgJDBC reaches through junixsocket.
    static String url(String dbname) {
        String host = System.getenv().getOrDefault("PGHOST", "localhost");
        String port = System.getenv().getOrDefault("PGPORT", "5432");
        if (!host.startsWith("/"))
            return "jdbc:postgresql://" + host + ":" + port + "/" + dbname;
        return "jdbc:postgresql://localhost:" + port + "/" + dbname
            + "?socketFactory=org.newsclub.net.unix.AFUNIXSocketFactory$FactoryArg"
            + "&socketFactoryArg=" + host + "/.s.PGSQL." + port;
    }

    public static void main(String[] args) throws SQLException {
        String dbname = args[0];
        String channel = args.length > 1 ? args[1] : "demo";
        Properties properties = new Properties();
        properties.setProperty("user", System.getenv().getOrDefault("PGUSER", System.getProperty("user.name")));
        try (Connection conn = DriverManager.getConnection(url(dbname), properties)) {
            conn.setAutoCommit(false);
            run(conn, dbname, channel);
            // The test command keeps the changes to check them byte for byte.
            if ("1".equals(System.getenv("ZOROVUDI_EXAMPLE_COMMIT")))
                conn.commit();
            else
                conn.rollback(); // leave the demo table as it was
        }
    }

    static void run(Connection conn, String dbname, String channel) throws SQLException {
        String encoding;
        try (Statement st = conn.createStatement(); ResultSet rs = st.executeQuery("SHOW server_encoding")) {
            rs.next();
            encoding = rs.getString(1);
        }
        boolean textRecords = encoding.equals("SQL_ASCII");
        System.out.println("database " + dbname + ": " + encoding + ", records as " + (textRecords ? "text" : "bytea"));

        // Typed rows: one pass over each record, with a column definition list.
        try (Statement st = conn.createStatement();
             ResultSet rs = st.executeQuery("SELECT c.id, r.* FROM customer c,"
                 + " kavrin_to_record(c.rec, '1', '2.1', '4', '2', '3.1.2')"
                 + " AS r(name text, phone1 text, born date, phones text[], qty1 integer) ORDER BY c.id")) {
            while (rs.next()) {
                List<String> cells = new ArrayList<>();
                for (int i = 1; i <= 6; ++i)
                    cells.add(cell(rs.getObject(i)));
                System.out.println("row " + String.join(" | ", cells));
            }
        }

        // A multivalued field as rows (values of a bytea record are bytes).
        try (PreparedStatement ps = conn.prepareStatement(
                 "SELECT position, value FROM customer c, kavrin_values(c.rec, 2) WHERE c.id = ?")) {
            ps.setInt(1, 1);
            try (ResultSet rs = ps.executeQuery()) {
                while (rs.next())
                    System.out.println("phone " + rs.getInt(1) + ": " + cell(rs.getObject(2)));
            }
        }

        // A value, and a whole field of two values, changed through parameters.
        try (PreparedStatement ps = conn.prepareStatement(
                 "UPDATE customer SET rec = kavrin_replace(rec, ?, ?, ?, ?) WHERE id = ?")) {
            ps.setInt(1, 2);
            ps.setInt(2, 2);
            ps.setInt(3, 0);
            ps.setBytes(4, bytes("555-0142"));
            ps.setInt(5, 1);
            ps.executeUpdate();
        }
        try (PreparedStatement ps = conn.prepareStatement(
                 "UPDATE customer SET rec = kavrin_replace(rec, ?, 0, 0, ?) WHERE id = ?")) {
            ps.setInt(1, 2);
            ps.setBytes(2, bytes("555-0200", VALUE, "555-0201"));
            ps.setInt(3, 2);
            ps.executeUpdate();
        }
        try (Statement st = conn.createStatement();
             ResultSet rs = st.executeQuery(
                 "SELECT id, kavrin_extract_bytea(rec, 2) FROM customer WHERE id IN (1, 2) ORDER BY id")) {
            while (rs.next())
                System.out.println("after update " + rs.getInt(1) + ": phones " + show(rs.getBytes(2)));
        }

        // A whole record built in the program, passed as one parameter.
        byte[] record = bytes("Edsger Dijkstra", FIELD, "555-0300", VALUE, "555-0301", FIELD, FIELD, "-13748");
        try (PreparedStatement ps = conn.prepareStatement("INSERT INTO customer VALUES (?, "
                 + (textRecords ? "kavrin_record_text" : "kavrin_record") + "(?))")) {
            ps.setInt(1, 4);
            ps.setBytes(2, record);
            ps.executeUpdate();
        }
        try (Statement st = conn.createStatement();
             ResultSet rs = st.executeQuery("SELECT kavrin_extract_text(rec, 1), kavrin_count(rec, 2),"
                 + " kavrin_extract_date(rec, 4), kavrin_show(rec) FROM customer WHERE id = 4")) {
            rs.next();
            System.out.println("inserted: " + rs.getString(1) + ", " + rs.getInt(2) + " phones, born "
                + rs.getObject(3) + ", record " + rs.getString(4));
        }

        // The application server: segment 1 comes back (the demo server's reply).
        try (PreparedStatement ps = conn.prepareStatement("SELECT kavrin_call(?, ?, '', '', '', 0, 0)")) {
            ps.setString(1, channel);
            ps.setBytes(2, bytes("PING", VALUE, "1"));
            try (ResultSet rs = ps.executeQuery()) {
                rs.next();
                System.out.println("call: " + show(rs.getBytes(1)));
            }
        }
    }
}
