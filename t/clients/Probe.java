// What PgJDBC does with records holding marks, in each setting that
// t/070_client_programs.pl checks: lines as t/clients/probe.py prints them.
//     java -cp ... t/clients/Probe.java DBNAME    (the demo table, libpq environment)

import java.io.ByteArrayOutputStream;
import java.nio.charset.StandardCharsets;
import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.PreparedStatement;
import java.sql.ResultSet;
import java.sql.SQLException;
import java.sql.Statement;
import java.util.Arrays;
import java.util.HexFormat;
import java.util.Properties;

public class Probe {
    static byte[] b(String latin1) { return latin1.getBytes(StandardCharsets.ISO_8859_1); }
    static final byte[] READ = b("555-0101\u00fd555-0102");
    static final byte[] PART = b("555-0200\u00fd555-0201");
    static final byte[] RECORD = b("Edsger Dijkstra\u00fe555-0200\u00fd555-0201\u00fe\u00fe-13748");
    static final String SHOWN_RECORD = "Edsger Dijkstra^555-0200]555-0201^^-13748";
    static final byte[] SHOWN_1 = b("Ada Lovelace^555-0101]555-0102^disk\\2\\19.90]tape\\10\\3.50^-55538^20813.75^5400^disk]tape]label^2]10]^1990]350]10");

    static boolean contains(byte[] haystack, int... needle) {
        outer:
        for (int i = 0; i + needle.length <= haystack.length; ++i) {
            for (int k = 0; k < needle.length; ++k)
                if ((haystack[i + k] & 0xff) != needle[k])
                    continue outer;
            return true;
        }
        return false;
    }

    // As t/clients/verdicts.py judges: a String of code points below 256 as
    // those bytes, any other as UTF-8.
    static String verdict(Object value, byte[] want) {
        byte[] got;
        if (value instanceof byte[])
            got = (byte[]) value;
        else {
            String s = (String) value;
            got = s.chars().allMatch(c -> c < 256) ? b(s) : s.getBytes(StandardCharsets.UTF_8);
        }
        if (Arrays.equals(got, want))
            return "exact";
        if (contains(got, 0xef, 0xbf, 0xbd))
            return "silent U+FFFD";
        if (got.length >= 2 && got[0] == '\\' && got[1] == 'x')
            return "silent hex text";
        for (int m = 0xbc; m <= 0xbe; ++m)
            if (contains(got, 0xc3, 0x83, 0xc2, m))
                return "silent UTF-8 marks twice";
        for (int m = 0xbc; m <= 0xbe; ++m)
            if (contains(got, 0xc3, m))
                return "silent UTF-8 marks";
        return "silent other " + HexFormat.of().formatHex(got);
    }

    interface Work { String run() throws SQLException; }
    interface Bind { void bind(PreparedStatement ps) throws SQLException; }

    static Connection conn;
    static String setting;

    static void probe(String name, Work work) {
        String result;
        try {
            result = work.run();
        } catch (SQLException e) {
            result = "error " + String.valueOf(e.getMessage()).split("\n")[0];
        }
        try {
            if (!conn.isClosed())
                conn.rollback();
        } catch (SQLException e) {
        }
        System.out.println(String.join("\t", "PgJDBC", setting, name, result));
    }

    static Object one(String sql, Bind bind, boolean bytes) throws SQLException {
        try (PreparedStatement ps = conn.prepareStatement(sql)) {
            if (bind != null)
                bind.bind(ps);
            try (ResultSet rs = ps.executeQuery()) {
                rs.next();
                return bytes ? rs.getBytes(1) : rs.getObject(1);
            }
        }
    }

    static void execute(String sql, Bind bind) throws SQLException {
        try (PreparedStatement ps = conn.prepareStatement(sql)) {
            if (bind != null)
                bind.bind(ps);
            ps.execute();
        }
    }

    static String stored(String sql, Bind bind, String column, byte[] want) throws SQLException {
        execute(sql, bind);
        String hex = (String) one("SELECT encode(" + column + ", 'hex') FROM customer WHERE id = 9", null, false);
        return verdict(HexFormat.of().parseHex(hex), want);
    }

    static void probes(boolean textRecords) {
        String asBytes = textRecords ? "convert_to(rec, 'SQL_ASCII')" : "rec";
        String seed = "INSERT INTO customer SELECT 9, rec FROM customer WHERE id = 2";
        String part = "UPDATE customer SET rec = kavrin_replace(rec, 2, 0, 0, ?) WHERE id = 9";
        String field2 = "kavrin_extract_bytea(rec, 2)";
        if (textRecords)
            probe("read text", () -> verdict(one("SELECT kavrin_extract_text(rec, 2) FROM customer WHERE id = 1", null, false), READ));
        probe("read bytea (getBytes)", () -> verdict(one("SELECT kavrin_extract_bytea(rec, 2) FROM customer WHERE id = 1", null, true), READ));
        probe("read kavrin_show", () -> verdict(one("SELECT kavrin_show(rec) FROM customer WHERE id = 1", null, false), SHOWN_1));
        probe("write part setString", () -> {
            execute(seed, null);
            return stored(part, ps -> ps.setString(1, new String(PART, StandardCharsets.ISO_8859_1)), field2, PART);
        });
        probe("write part setBytes", () -> {
            execute(seed, null);
            return stored(part, ps -> ps.setBytes(1, PART), field2, PART);
        });
        String insert = "INSERT INTO customer VALUES (9, ?)";
        probe("write record setString", () -> stored(insert, ps -> ps.setString(1, new String(RECORD, StandardCharsets.ISO_8859_1)), asBytes, RECORD));
        probe("write record setBytes", () -> stored(insert, ps -> ps.setBytes(1, RECORD), asBytes, RECORD));
        if (textRecords)
            probe("write kavrin_record_text(setBytes)", () -> stored("INSERT INTO customer VALUES (9, kavrin_record_text(?))", ps -> ps.setBytes(1, RECORD), asBytes, RECORD));
        String parse = textRecords ? "kavrin_parse_text" : "kavrin_parse";
        probe("write " + parse + "(setString)", () -> stored("INSERT INTO customer VALUES (9, " + parse + "(?))", ps -> ps.setString(1, SHOWN_RECORD), asBytes, RECORD));
        probe("kavrin_show round trip", () -> {
            // kavrin_show of records holding every byte value, text and bytea,
            // sent back as a plain String: kavrin_parse gives the bytes again.
            String every = "decode(string_agg(lpad(to_hex(b), 2, '0'), '' ORDER BY b), 'hex')";
            String[][] sources = {
                {"SELECT " + every + " FROM generate_series(0, 255) AS b", "kavrin_parse"},
                {textRecords ? "SELECT convert_from(" + every + ", 'SQL_ASCII') FROM generate_series(1, 255) AS b"
                             : "SELECT string_agg(chr(c), '' ORDER BY c) FROM generate_series(1, 1000) AS c", "kavrin_parse_text"}};
            for (String[] source : sources) {
                String shown = (String) one("SELECT kavrin_show(x) FROM (" + source[0] + ") AS s(x)", null, false);
                if (!(Boolean) one("SELECT " + source[1] + "(?) = x FROM (" + source[0] + ") AS s(x)", ps -> ps.setString(1, shown), false))
                    return "silent changed";
            }
            return "exact";
        });
    }

    static String url(String dbname, String extra) {
        String host = System.getenv("PGHOST"), port = System.getenv("PGPORT");
        return "jdbc:postgresql://localhost:" + port + "/" + dbname
            + "?socketFactory=org.newsclub.net.unix.AFUNIXSocketFactory$FactoryArg"
            + "&socketFactoryArg=" + host + "/.s.PGSQL." + port + extra;
    }

    public static void main(String[] args) throws SQLException {
        String dbname = args[0];
        Properties properties = new Properties();
        properties.setProperty("user", System.getenv().getOrDefault("PGUSER", System.getProperty("user.name")));
        String[][] settings = {{"default", ""}, {"allowEncodingChanges, SET client_encoding 'LATIN1'", "&allowEncodingChanges=true"}};
        for (String[] s : settings) {
            setting = s[0];
            conn = DriverManager.getConnection(url(dbname, s[1]), properties);
            if (!s[1].isEmpty()) {
                try (Statement st = conn.createStatement()) {
                    st.execute("SET client_encoding TO 'LATIN1'");
                }
            }
            conn.setAutoCommit(false);
            boolean textRecords = "SQL_ASCII".equals(one("SHOW server_encoding", null, false));
            probes(textRecords);
            conn.close();
        }
        // Without allowEncodingChanges the driver closes the connection.
        setting = "SET client_encoding 'LATIN1'";
        conn = DriverManager.getConnection(url(dbname, ""), properties);
        probe("the SET", () -> {
            try (Statement st = conn.createStatement()) {
                st.execute("SET client_encoding TO 'LATIN1'");
            }
            return conn.isClosed() ? "error, connection closed" : "accepted";
        });
        conn.close();
    }
}
