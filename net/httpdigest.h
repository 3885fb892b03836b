// HTTP Digest access authentication (RFC 2617) with MD5 and MD5-sess: the
// request digest that answers a proxy's Digest challenge.
#pragma once

inline constexpr int HASHLEN = 16;
inline constexpr int HASHHEXLEN = 32;

typedef unsigned char HASH[HASHLEN];
typedef char HASHHEX[HASHHEXLEN + 1];

// Lower-case hexadecimal of a digest.
void CvtHex(const HASH Bin, HASHHEX Hex);

// H(A1); pszAlg "md5-sess" (any case) mixes in the nonce and client nonce.
void DigestCalcHA1(const char *pszAlg, const char *pszUserName, const char *pszRealm, const char *pszPassword,
                   const char *pszNonce, const char *pszCNonce, HASHHEX SessionKey);

// request-digest; pszQop empty leaves out nc, cnonce and qop; HEntity only for "auth-int".
void DigestCalcResponse(const HASHHEX HA1, const char *pszNonce, const char *pszNonceCount, const char *pszCNonce,
                        const char *pszQop, const char *pszMethod, const char *pszDigestUri, const HASHHEX HEntity,
                        HASHHEX Response);
