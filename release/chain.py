"""A certificate's chain to the roots given, and its revocation, checked
here rather than by a verifier that fetches what a certificate points to:
a real CA's certificates name the address of their revocation list, and a
verifier that fetched it kept an offline signing machine from releasing,
and held a release for as long as a dead address took to time out.

    path = chain.build(cert, pool, roots, at, usage)     # cert ... root
    checked = chain.revocation(path, crls, required)

Every path from the certificate through the certificates given to one of
the roots is tried, as Windows' own verifier does: a CA renewed under the
same name, an expired copy beside the renewed one, or a certificate of a
kind not checked here carrying a CA's name, is one path that fails among
others, never the end of the search. The profile is the one Authenticode
uses: CA certificates marked as such (basic constraints, the
certificate-signing key usage, a path length), every certificate valid at
the given time, the first for the usage asked and every CA that states
usages allowing it. Revocation is checked from the lists given
(SIGN_CRL_FILE), each checked to be its issuer's and current, and from
nothing else.
"""

import datetime
import functools

from cryptography import x509

from . import certificates, signed_data
from .errors import Untrusted

# A chain longer than this is taken to be a loop, or a mistake.
LONGEST = 8


def _may_issue(cert, below):
    """`cert` is a CA that may have `below` CA certificates under it."""
    name = certificates.subject(cert)
    constraints = certificates.extension(cert, x509.BasicConstraints, Untrusted)
    if constraints is None or not constraints.ca:
        raise Untrusted(f'"{name}" issued a certificate of the chain, but is no CA')
    if constraints.path_length is not None and below > constraints.path_length:
        raise Untrusted(f'"{name}" may have {constraints.path_length} CA certificates under '
                        f"it, and the chain has {below}")
    usage = certificates.extension(cert, x509.KeyUsage, Untrusted)
    if usage is not None and not usage.key_cert_sign:
        raise Untrusted(f'"{name}" issued a certificate of the chain, but its key usage does '
                        "not allow it")


def _issuers(cert, candidates, failures):
    """The certificates of `candidates` whose key signed `cert`; one that
    cannot be told (a kind not checked here) is passed over, its reason
    kept in `failures`."""
    found = []
    for candidate in candidates:
        try:
            if signed_data.issued_by(cert, candidate):
                found.append(candidate)
        except Untrusted as error:
            failures.append(str(error))
    return found


def build(cert, pool, roots, at, usage):
    """The path from `cert` to one of `roots`, through certificates of
    `pool`, each valid at `at` (now when None), the CAs allowed to issue
    and `cert` for `usage` (a dotted OID): the certificates from `cert` up
    to the root. Untrusted when there is none, with the reason the first
    path tried failed for."""
    at = at or datetime.datetime.now(datetime.timezone.utc)
    certificates.check_usage(cert, usage, leaf=True, error=Untrusted)
    certificates.check_dates(cert, at=at, error=Untrusted)
    failures = []
    found = _extend([cert], _by_subject(tuple(pool)), _by_subject(tuple(roots)), at, usage,
                    failures)
    if found is not None:
        return found
    raise Untrusted(failures[0])


@functools.lru_cache(maxsize=8)
def _by_subject(certs):
    """`certs` by their subjects: the issuers of a certificate are looked
    up by its issuer's name, not tried one by one (some 140 system roots
    stand beside a timestamp authority's)."""
    found = {}
    for cert in certs:
        found.setdefault(cert.subject, []).append(cert)
    return found


def _extend(path, pool, roots, at, usage, failures):
    """A path to a root that starts with `path` (whose last certificate is
    checked already), or None, the reasons of the dead ends in
    `failures`."""
    current = path[-1]
    if current in roots.get(current.subject, ()):
        return path
    if len(path) > LONGEST:
        failures.append(f"its chain is longer than {LONGEST} certificates")
        return None
    below = len(path) - 1
    issuer_name = current.issuer
    by_roots = _issuers(current, roots.get(issuer_name, ()), failures)
    for root in by_roots:
        try:
            certificates.check_dates(root, at=at, error=Untrusted)
            _may_issue(root, below)
        except Untrusted as error:
            failures.append(str(error))
            continue
        return path + [root]
    roots_named = roots.get(issuer_name, ())
    issuers = _issuers(current, [c for c in pool.get(issuer_name, ())
                                 if c not in path and c not in roots_named], failures)
    if not issuers and not by_roots:
        named = certificates.name_text(issuer_name)
        if issuer_name == current.subject:
            failures.append(f'the chain ends in "{named}", a root that is not the one '
                            "given")
        else:
            failures.append(f'"{certificates.subject(current)}" is issued by "{named}", '
                            "which is neither a root given nor among the certificates the "
                            "signature carries")
    for issuer in issuers:
        try:
            certificates.check_dates(issuer, at=at, error=Untrusted)
            _may_issue(issuer, below)
            certificates.check_usage(issuer, usage, leaf=False, error=Untrusted)
        except Untrusted as error:
            failures.append(str(error))
            continue
        found = _extend(path + [issuer], pool, roots, at, usage, failures)
        if found is not None:
            return found
    return None


def _next_update(crl):
    # The naive property is deprecated from python3-cryptography 42 on;
    # Debian 12's has only that one.
    if hasattr(crl, "next_update_utc"):
        moment = crl.next_update_utc
        return None if moment is None else moment.replace(tzinfo=None)
    return crl.next_update


def _revoked_since(entry):
    if hasattr(entry, "revocation_date_utc"):
        return entry.revocation_date_utc.replace(tzinfo=None)
    return entry.revocation_date


def revocation(path, crls, required):
    """Checks each certificate of `path` (but the root) against the
    revocation lists of its issuer among `crls`, each list checked to be
    that issuer's and current. With `required`, the first certificate must
    have one. Untrusted for a revoked certificate; whether the first was
    checked."""
    now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    checked = False
    for number, (cert, issuer) in enumerate(zip(path, path[1:])):
        lists = [crl for crl in crls if crl.issuer == issuer.subject
                 and crl.is_signature_valid(issuer.public_key())]
        name = certificates.subject(cert)
        if not lists:
            if number == 0 and required:
                raise Untrusted(f'no revocation list of "{certificates.subject(issuer)}", the '
                                f'issuer of "{name}", among those given (SIGN_CRL_FILE)')
            continue
        current = [crl for crl in lists if _next_update(crl) is None or _next_update(crl) >= now]
        if not current:
            raise Untrusted(f'the revocation list of "{certificates.subject(issuer)}" given '
                            f"(SIGN_CRL_FILE) is out of date: its next update was due "
                            f"{certificates.date_text(max(_next_update(c) for c in lists))}")
        for crl in current:
            revoked = crl.get_revoked_certificate_by_serial_number(cert.serial_number)
            if revoked is not None:
                raise Untrusted(f'the certificate "{name}" is revoked (since '
                                f"{certificates.date_text(_revoked_since(revoked))}, by the "
                                f'revocation list of "{certificates.subject(issuer)}")')
        checked = checked or number == 0
    return checked
