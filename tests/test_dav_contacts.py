"""Contacts over CardDAV against the real ostelsrv on a PostgreSQL domain whose JSON source and
LDAP source (the shared slapd) take part in the global address list: the book listing, a curl
table of the object methods, preconditions, PROPPATCH and REPORT, a global card with its JPEG
photo read back with python3-vobject, and vdirsyncer syncing an own book both ways."""
import base64
import http.client
import io
import os
import unittest
import xml.etree.ElementTree as ET

import vobject

import harness
from test_dav_service import BOB, ANN, NS, DavPgCase, VdirsyncerPair
from test_json_userdb import put
from test_ldap_console import ROOT_DN, ROOT_PW, ldap_tool
from test_pg_storage import DOMAIN, PW, SOURCE, psql

NS = dict(NS, r="urn:ietf:params:xml:ns:carddav")
LDAP_SOURCE = "abcdef0123456789abcdef0123456789"
LDAP_ROOT = "plugins|1|ldapUserDB"
GLOBAL = "Глобальная адресная книга"
VCF = ["Content-Type: text/vcard; charset=utf-8"]
XML = ["Content-Type: application/xml"]
# The first bytes of a JPEG file (its signature) and a few more.
JPEG = bytes.fromhex("ffd8ffe000104a46494600010100000100010000ffd9")
LI = f"li@{DOMAIN}"


def vcf(uid, *lines, version="4.0"):
    head = ["BEGIN:VCARD", f"VERSION:{version}"] if version else ["BEGIN:VCARD"]
    return "\r\n".join(head + [f"UID:{uid}"] + list(lines) + ["END:VCARD", ""])


@unittest.skipUnless(os.environ.get("TEST_LDAP_URI"),
                     "no test slapd: scripts/test-services.sh start, then source $SVC_DIR/env "
                     "(default /tmp/ostel-test-services/env)")
class DavContactsTest(DavPgCase):
    @classmethod
    def more_settings(cls, db, udb_dir):
        super().more_settings(db, udb_dir)
        cls.base = f"ou=carddav-it-{os.getpid()},{os.environ['TEST_LDAP_BASE']}"
        photo = base64.b64encode(JPEG).decode()
        ldif = (f"dn: {cls.base}\nobjectClass: organizationalUnit\nou: carddav-it-{os.getpid()}\n\n"
                f"dn: uid=li,{cls.base}\nobjectClass: inetOrgPerson\nuid: li\ncn: li\nsn: Li\n"
                f"displayName: Ли Ли\nmail: {LI}\ntelephoneNumber: +1 555 0100\n"
                f"jpegPhoto:: {photo}\npostalAddress: Main St 1, Town\no: Org\ntitle: Boss\n")
        r = ldap_tool("ldapadd", stdin=ldif)
        assert r.returncode == 0, r.stderr
        put(db, f"UserDBProviders|{SOURCE}|UseInGal", [1], "bool_value")
        providers = [row[0] for row in db.execute(
            "select str_value from param_values join names on names.id = name_id "
            "where name = 'UserDBProviders' order by seq")]
        put(db, "UserDBProviders", providers + [LDAP_SOURCE])
        for field, value in (("Name", "Directory"), ("MailDomain", DOMAIN),
                             ("PluginName", "ldapUserDB"), ("PluginDesc", "LDAP User DB")):
            put(db, f"UserDBProviders|{LDAP_SOURCE}|{field}", [value])
        put(db, f"UserDBProviders|{LDAP_SOURCE}|UseInGal", [1], "bool_value")
        put(db, f"{LDAP_ROOT}|SourceIDs", [LDAP_SOURCE])
        for field, value in (("ConnectURIs", os.environ["TEST_LDAP_URI"]),
                             ("ConnectBindDN", ROOT_DN), ("ConnectPassword", ROOT_PW),
                             ("ConnectBaseDN", cls.base), ("UserObjectclass", "inetOrgPerson"),
                             ("UserMailAttr", "mail"), ("GALUserNameAttr", "displayName"),
                             ("GALUserEmailAttr", "mail"), ("GALUserPhoneAttr", "telephoneNumber"),
                             ("GALUserPhotoAttr", "jpegPhoto"),
                             ("GALUserAddressAttr", "postalAddress"),
                             ("GALUserOrganizationAttr", "o"), ("GALUserRoleAttr", "title")):
            put(db, f"{LDAP_ROOT}|{LDAP_SOURCE}|{field}", [value])

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        def owned(who):
            return psql(cls.db, "select b.id from books_books b join books_books_access a "
                        f"on a.book_id = b.id where a.access_to = '{who}' and a.is_owner "
                        "order by b.id").split()[0]
        cls.bob_book, cls.ann_book = owned(BOB), owned(ANN)
        # Ann's book shared with Bob read-only; a book of Bob's named like the global one.
        psql(cls.db, "insert into books_books_access(book_id, domain, access_to, is_owner, "
             f"permissions, is_group) values({cls.ann_book}, '{DOMAIN}', '{BOB}', false, 'read', "
             "false)")
        cls.named_book = psql(cls.db, f"insert into books_books(name) values('{GLOBAL}') "
                              "returning id").split()[0]
        psql(cls.db, "insert into books_books_access(book_id, domain, access_to, is_owner, "
             f"permissions, is_group) values({cls.named_book}, '{DOMAIN}', '{BOB}', true, 'all', "
             "false)")

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        ldap_tool("ldapdelete", "-r", cls.base)

    def book(self, book_id, who=BOB):
        return f"/carddav/{who}/contacts/{book_id}/"

    def put_card(self, path, body, headers=(), who=BOB):
        return self.dav("PUT", path, who=who, headers=VCF + list(headers), body=body)

    def report(self, path, body, who=BOB):
        return self.dav("REPORT", path, who=who, headers=XML, body=body)

    def test_listing_global_book_first(self):
        home = f"/carddav/{BOB}/contacts/"
        st, _, body = self.dav("PROPFIND", home, headers=XML + ["Depth: 1"], body=(
            f'<propfind xmlns="DAV:" xmlns:r="{NS["r"]}"><prop><displayname/>'
            '<current-user-privilege-set/><r:max-resource-size/></prop></propfind>'))
        self.assertEqual(st, 207, body)
        rs = ET.fromstring(body).findall("d:response", NS)
        hrefs = [r.find("d:href", NS).text for r in rs]
        # Own books first (newest first), then the shared one.
        want = [home, home + "global/", self.book(self.named_book), self.book(self.bob_book),
                self.book(self.ann_book)]
        self.assertEqual(hrefs, want)
        glob = rs[1]
        self.assertEqual(glob.find(".//d:displayname", NS).text, GLOBAL)
        self.assertEqual([p[0].tag.split("}")[1] for p in glob.findall(".//d:privilege", NS)],
                         ["read", "read-acl", "read-current-user-privilege-set"])
        # The limit announced is the one the service enforces: MsgSizeLimit 1 MiB.
        self.assertEqual(glob.find(".//r:max-resource-size", NS).text, "1048576")
        self.assertEqual(len(rs[2].findall(".//d:privilege", NS)), 8)
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=harness.DEADLINE)
        self.addCleanup(conn.close)
        login = base64.b64encode(f"{BOB}:{PW}".encode()).decode()
        conn.request("PUT", self.book(self.bob_book) + "big.vcf",
                     body=vcf("big", "NOTE:" + "x" * (1 << 20)).encode(),
                     headers={"Authorization": f"Basic {login}", "Content-Type": "text/vcard"})
        self.assertEqual(conn.getresponse().status, 413)

    def test_contact_methods_and_preconditions(self):
        book = self.book(self.bob_book)
        path = book + "c-1.vcf"
        body = vcf("c-1", "FN:Пётр Петров", "N:Петров;Пётр;;;", "item1.EMAIL;TYPE=work:p@x.test",
                   "TEL;TYPE=cell,voice:+7 900", version="3.0")
        st, h, got = self.put_card(path, body)
        self.assertEqual((st, h.get("location")), (201, path), got)
        st, h, got = self.dav("GET", book + "c-1")
        self.assertEqual((st, h["content-type"]), (200, "text/vcard"), got)
        self.assertEqual(got.decode(), "BEGIN:VCARD\r\nVERSION:3.0\r\n"
                         "item1.EMAIL;TYPE=work:p@x.test\r\nFN:Пётр Петров\r\n"
                         "N:Петров;Пётр;;;\r\nTEL;TYPE=cell,voice:+7 900\r\nUID:c-1\r\n"
                         "END:VCARD\r\n")
        etag = h["etag"]
        self.assertEqual(self.dav("HEAD", path)[1]["etag"], etag)
        # Stored as jCard.
        self.assertEqual(psql(self.db, "select d.data->>0 from books_objects o join "
                              "books_objects_data d on d.object_id = o.id where o.uid = 'c-1'"),
                         "vcard")
        other = f'"{etag.strip(chr(34))}x"'
        cases = [
            # name, method, path, headers, body, status, answer text
            ("If-Match holds", "PUT", path, VCF + [f"If-Match: {etag}"], vcf("c-1", "FN:B"), 201,
             None),
            ("If-Match again", "PUT", path, VCF + [f"If-Match: {etag}"], vcf("c-1", "FN:C"), 412,
             None),
            ("If-Match other", "PUT", path, VCF + [f"If-Match: {other}"], vcf("c-1", "FN:C"), 412,
             None),
            ("If-None-Match * on a stored one", "PUT", path, VCF + ["If-None-Match: *"],
             vcf("c-1", "FN:C"), 412, None),
            ("If-Match on a missing one", "PUT", book + "c-new.vcf", VCF + [f"If-Match: {etag}"],
             vcf("c-new", "FN:N"), 412, None),
            ("media type", "PUT", book + "c-t.vcf", ["Content-Type: text/plain"], vcf("c-t"), 400,
             b'400 Bad Request: carddav: unsupporetd Content-Type "text/plain"\n'),
            ("no media type", "PUT", book + "c-t.vcf", ["Content-Type:"], vcf("c-t"), 400,
             b"400 Bad Request: carddav: malformed Content-Type: mime: no media type\n"),
            ("body not a card", "PUT", book + "c-bad.vcf", VCF, "FN:x\r\n", 400, None),
            # The uid is taken from the path: one that names no contact stores nothing.
            ("PUT on the book", "PUT", book, VCF, vcf("c-b"), 403, None),
            ("PUT of a bare .vcf", "PUT", book + ".vcf", VCF, vcf("c-b"), 403, None),
            ("shared read-only", "PUT", self.book(self.ann_book) + "c-r.vcf", VCF, vcf("c-r"),
             403, None),
            ("global PUT", "PUT", f"/carddav/{BOB}/contacts/global/c.vcf", VCF, vcf("c"), 403,
             None),
            ("global DELETE", "DELETE", f"/carddav/{BOB}/contacts/global/{LI}.vcf", [], None, 403,
             None),
            ("global unknown", "GET", f"/carddav/{BOB}/contacts/global/nobody@{DOMAIN}.vcf", [],
             None, 404, None),
            ("DELETE missing", "DELETE", book + "nothing.vcf", [], None, 204, None),
            ("DELETE a book", "DELETE", book, [], None, 403, None),
            ("POST", "POST", book, XML, "<x/>", 405, None),
            ("MKCOL", "MKCOL", book + "sub/", [], None, 404, None),
        ]
        for name, method, p, headers, b, status, answer in cases:
            with self.subTest(name):
                st, _, got = self.dav(method, p, headers=headers, body=b)
                self.assertEqual(st, status, got)
                if answer is not None:
                    self.assertEqual(got, answer)
        for uid in ("c-new", "c-t", "c-bad", "c-r", ""):
            self.assertEqual(psql(self.db, f"select count(*) from books_objects where uid = '{uid}'"),
                             "0", uid)
        self.assertIn("FN:B\r\n", self.dav("GET", path)[2].decode())
        self.assertEqual(self.dav("DELETE", path)[0], 204)
        self.assertEqual(self.dav("GET", path)[0], 404)

    def test_racing_writers_of_one_version(self):
        path = self.book(self.bob_book) + "race-1.vcf"
        self.assertEqual(self.put_card(path, vcf("race-1", "FN:v0"))[0], 201)
        tag = self.dav("HEAD", path)[1]["etag"]
        ctag = lambda: psql(self.db, "select extract(epoch from updated_at) from books_books "
                            f"where id = {self.bob_book}")
        before = ctag()
        got = self.racing_puts(path, VCF[0], [vcf("race-1", f"FN:v{i}") for i in range(20)], tag)
        self.assertEqual(sorted(got), [201] + [412] * 19)
        self.assertIn(f"FN:v{got.index(201)}\r\n", self.dav("GET", path)[2].decode())
        self.assertNotEqual(ctag(), before)

    def test_proppatch_and_reports(self):
        book = self.book(self.bob_book)
        self.assertEqual(self.put_card(book + "r-1.vcf", vcf("r-1", "FN:R"))[0], 201)
        # A stored card without VERSION fails its address-data alone.
        psql(self.db, "insert into books_objects(uid, updated_at, book_id) values('r-0', now(), "
             f"{self.bob_book}); insert into books_objects_data(object_id, data) select id, "
             "'[\"vcard\",[[\"fn\",{},\"text\",\"No version\"]]]' from books_objects "
             "where uid = 'r-0'")
        patch = ('<D:propertyupdate xmlns:D="DAV:"><D:set><D:prop><D:displayname>x'
                 '</D:displayname></D:prop></D:set></D:propertyupdate>')
        for path, code in ((f"/carddav/{BOB}/contacts/", "501"), (book, "405")):
            st, _, got = self.dav("PROPPATCH", path, headers=XML, body=patch)
            self.assertEqual(st, 207, got)
            self.assertIn(f"<status>HTTP/1.1 {code} ", got.decode())
        q = ('<C:addressbook-query xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:carddav">'
             '<D:prop><D:getetag/><C:address-data/></D:prop>{}</C:addressbook-query>')
        st, _, got = self.report(book, q.format('<C:filter><C:prop-filter name="FN">'
                                                '<C:text-match>nothing</C:text-match>'
                                                '</C:prop-filter></C:filter>'))
        self.assertEqual(st, 207, got)
        rs = self.responses(got)
        # The whole book, whatever the filter.
        self.assertLessEqual({book + "r-0.vcf", book + "r-1.vcf"}, set(rs))
        # The cards asked for come with the query; one that cannot be written fails its
        # address-data alone.
        for uid, card in (("r-0", "HTTP/1.1 500 Internal Server Error"), ("r-1", "HTTP/1.1 200 OK")):
            stats = {ps.find("d:prop", NS)[-1].tag.split("}")[1]: ps.find("d:status", NS).text
                     for ps in rs[book + uid + ".vcf"].findall("d:propstat", NS)}
            self.assertEqual(stats["address-data"], card, uid)
        self.assertIn("FN:R\r\n", rs[book + "r-1.vcf"].find(".//r:address-data", NS).text)
        st, _, got = self.report(book, q.format("<C:limit><C:nresults>0</C:nresults></C:limit>"))
        self.assertEqual((st, self.responses(got)), (207, {}))
        cases = [
            (f"/carddav/{BOB}/contacts/global/", q.format(""), 207, None),
            # Paths that name no book are refused as a book without rights, not a 500 that
            # shows the path parser's text.
            (f"/carddav/{BOB}/contacts/", q.format(""), 403, b"403 Forbidden: Forbidden\n"),
            (f"/carddav/{BOB}/", q.format(""), 403, b"403 Forbidden: Forbidden\n"),
            (f"/carddav/{BOB}/contacts/abc/", q.format(""), 403, b"403 Forbidden: Forbidden\n"),
            (self.book(self.ann_book, ANN), q.format(""), 403, None),
            (book, q.format('<C:filter test="any"/>'), 400,
             b'400 Bad Request: carddav: invalid filter test value: "any"\n'),
            (book, q.format('<C:filter><C:prop-filter name="FN"><C:text-match match-type="Equals">'
                            'a</C:text-match></C:prop-filter></C:filter>'), 400,
             b'400 Bad Request: carddav: invalid match type value: "Equals"\n'),
            (book, q.format('<C:filter><C:prop-filter name="FN"><C:is-not-defined/>'
                            '<C:text-match>a</C:text-match></C:prop-filter></C:filter>'), 400,
             b"400 Bad Request: carddav: failed to parse prop-filter: if is-not-defined is "
             b"provided, text-match or param-filter can't be provided\n"),
            (book, '<D:sync-collection xmlns:D="DAV:"/>', 400,
             b'400 Bad Request: carddav: unsupported REPORT root "DAV:" "sync-collection"\n'),
        ]
        for path, body, status, answer in cases:
            with self.subTest(body=body):
                st, _, got = self.report(path, body)
                self.assertEqual(st, status, got)
                if answer is not None:
                    self.assertEqual(got, answer)
        # Multiget: a bare file name is taken below the book, global entries by address; the
        # answers come in the order asked, a missing one in its place.
        mg = ('<C:addressbook-multiget xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:carddav">'
              f'<D:prop><D:getetag/><C:address-data/></D:prop><D:href>{book}gone.vcf</D:href>'
              '<D:href>r-1.vcf</D:href></C:addressbook-multiget>')
        st, _, got = self.report(book, mg)
        self.assertEqual(st, 207, got)
        rs = self.responses(got)
        self.assertEqual(list(rs), [book + "gone.vcf", book + "r-1.vcf"])
        self.assertIn("404", rs[book + "gone.vcf"].find("d:status", NS).text)
        self.assertIn("FN:R\r\n", rs[book + "r-1.vcf"].find(".//r:address-data", NS).text)
        # A stored card without VERSION fails its address-data alone.
        mg0 = mg.replace("r-1.vcf", "r-0.vcf")
        st, _, got = self.report(book, mg0)
        self.assertEqual(st, 207, got)
        self.assertIn("HTTP/1.1 500", ET.tostring(self.responses(got)[book + "r-0.vcf"]).decode())
        glob = f"/carddav/{BOB}/contacts/global/"
        st, _, got = self.report(glob, mg.replace("r-1.vcf", f"{BOB}.vcf"))
        self.assertIn(glob + f"{BOB}.vcf", self.responses(got))
        mg_both = mg.replace("<C:address-data/>",
                             '<C:address-data><C:allprop/><C:prop name="FN"/></C:address-data>')
        self.assertEqual(self.report(book, mg_both)[0], 400)

    def test_global_cards(self):
        glob = f"/carddav/{BOB}/contacts/global/"
        st, _, body = self.propfind(glob, 1, props=("getetag",))
        self.assertEqual(st, 207, body)
        hrefs = list(self.responses(body))
        self.assertEqual(hrefs[0], glob)
        for who in (BOB, ANN, LI):
            self.assertIn(f"{glob}{who}.vcf", hrefs)
        # The card of a directory entry, with its JPEG photo as a data URI.
        st, h, got = self.dav("GET", f"{glob}{LI}.vcf")
        self.assertEqual(st, 200, got)
        card = vobject.readOne(got.decode())
        self.assertEqual(card.version.value, "4.0")
        self.assertEqual(card.fn.value, "Ли Ли")
        self.assertEqual(card.uid.value, LI)
        self.assertEqual(card.email.value, LI)
        self.assertEqual(card.tel.value, "+1 555 0100")
        self.assertEqual(card.adr.value.box, "Main St 1, Town")
        # vobject decodes PHOTO as a 3.0 text, which ends at the data URI's ","; its content
        # line reader gives the value as sent.
        photo, = [vobject.base.parseLine(line)[2]
                  for line, _ in vobject.base.getLogicalLines(io.StringIO(got.decode()))
                  if line.startswith("PHOTO:")]
        self.assertTrue(photo.startswith("data:image/jpeg;base64,"), photo)
        self.assertEqual(base64.b64decode(photo.split(",", 1)[1]), JPEG)
        # Entries keep no time: the tag is the time of the answer.
        self.assertNotEqual(self.dav("GET", f"{glob}{LI}")[1]["etag"], h["etag"])

    def test_vdirsyncer_syncs_both_ways(self):
        psql(self.db, f"delete from books_objects where book_id = {self.named_book}")
        url = f"http://127.0.0.1:{self.port}{self.book(self.named_book)}"
        pair = VdirsyncerPair("book", "carddav", url, BOB, PW, ".vcf")
        self.addCleanup(pair.close)
        local, sync = pair.local, pair.sync

        def local_file(uid):
            for n in os.listdir(local):
                with open(os.path.join(local, n)) as f:
                    if f"UID:{uid}" in f.read():
                        return os.path.join(local, n)
            return None

        def card_path(uid):
            return self.book(self.named_book) + f"{uid}.vcf"

        pair.discover()
        # A second server item keeps either side from being emptied, which vdirsyncer refuses.
        for uid in ("srv-1", "keep-1"):
            self.assertEqual(self.put_card(card_path(uid), vcf(uid, "FN:server"))[0], 201)
        with open(os.path.join(local, "loc-1.vcf"), "w") as f:
            f.write(vcf("loc-1", "FN:local", version="3.0"))
        self.assertEqual(len(sync()), 3)
        self.assertIn("FN:local", self.dav("GET", card_path("loc-1"))[2].decode())
        self.assertEqual(sync(), [])
        # Changed on the server, deleted locally.
        self.assertEqual(self.put_card(card_path("srv-1"), vcf("srv-1", "FN:server two"))[0], 201)
        os.remove(local_file("loc-1"))
        self.assertEqual(len(sync()), 2)
        self.assertEqual(self.dav("GET", card_path("loc-1"))[0], 404)
        with open(local_file("srv-1")) as f:
            self.assertIn("FN:server two", f.read())
        # Changed locally, then deleted on the server.
        with open(local_file("srv-1"), "w") as f:
            f.write(vcf("srv-1", "FN:local edit"))
        self.assertEqual(len(sync()), 1)
        self.assertIn("FN:local edit", self.dav("GET", card_path("srv-1"))[2].decode())
        self.assertEqual(self.dav("DELETE", card_path("srv-1"))[0], 204)
        self.assertEqual(len(sync()), 1)
        self.assertIsNone(local_file("srv-1"))
        self.assertIsNotNone(local_file("keep-1"))
        self.assertEqual(sync(), [])


if __name__ == "__main__":
    unittest.main()
