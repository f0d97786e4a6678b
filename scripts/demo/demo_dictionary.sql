-- The demo table's dictionary: each field of the records named once, with
-- its type, position, heading and the conversion the application shows it
-- by; items, quantities and prices make the association "order". Run in
-- both databases by scripts/demo/demo_data.sh.
SELECT count(*) AS fields
FROM (VALUES ('name text 1', NULL, 'Name'),
             ('phones text[] 2', NULL, 'Phones'),
             ('born date 4', NULL, 'Born'),
             ('birthday text 4 date(dd mon yyyy)', NULL, 'Birthday'),
             ('call_time text 6 time(hh:mm)', NULL, 'Call'),
             ('items text[] 7', 'order', 'Item'),
             ('qtys integer[] 8', 'order', 'Qty'),
             ('prices numeric[] 9 decimal(2)', 'order', 'Price')) AS f(spec, association, heading),
     LATERAL kavrin_define('customer', 'rec', f.spec, f.association, f.heading);
