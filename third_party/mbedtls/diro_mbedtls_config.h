/*
 * mbedTLS configuration of this project, used through MBEDTLS_CONFIG_FILE.
 *
 * One TLS 1.2 endpoint (client and server) with three ciphersuites: a pre-shared key with
 * AES-128-CBC and SHA-256, and certificates with DHE-RSA or ECDHE-ECDSA (secp256r1). Beside the
 * TLS layer the security library uses SHA-256, HMAC through the message-digest layer, AES-CBC
 * with PKCS#7 padding through the cipher layer, raw AES, ECDH on secp256r1, big numbers, Base64,
 * error texts and the debug hook. Nothing else is compiled in.
 *
 * Both ends of the secure channel are this build, so records carry up to 32,768 bytes of content
 * (the fetch step lifts the library's 16,384-byte compile-time check) and pre-shared keys may be
 * up to 48 bytes long. With SHA-256 as the largest MAC and AES-CBC, the record buffers are
 * 13 + 16 + 32 + 256 + 32,768 = 33,085 bytes each.
 */
#ifndef DIRO_MBEDTLS_CONFIG_H
#define DIRO_MBEDTLS_CONFIG_H

/* System support */
#define MBEDTLS_HAVE_ASM
#define MBEDTLS_HAVE_TIME
#define MBEDTLS_HAVE_TIME_DATE /* certificate validity periods */

/* Block cipher: AES with CBC and PKCS#7 padding */
#define MBEDTLS_AES_C
#define MBEDTLS_AESNI_C /* AES instructions where the processor has them */
#define MBEDTLS_CIPHER_C
#define MBEDTLS_CIPHER_MODE_CBC
#define MBEDTLS_CIPHER_PADDING_PKCS7

/* Hashes and HMAC */
#define MBEDTLS_MD_C
#define MBEDTLS_SHA256_C

/* Random numbers: CTR-DRBG over the entropy collector with the platform source
   (getrandom, else /dev/urandom) */
#define MBEDTLS_ENTROPY_C
#define MBEDTLS_CTR_DRBG_C

/* Public-key arithmetic */
#define MBEDTLS_BIGNUM_C
#define MBEDTLS_ECP_C
#define MBEDTLS_ECP_DP_SECP256R1_ENABLED
#define MBEDTLS_ECP_NIST_OPTIM
#define MBEDTLS_ECDH_C
#define MBEDTLS_ECDSA_C
#define MBEDTLS_DHM_C
#define MBEDTLS_RSA_C
#define MBEDTLS_PKCS1_V15

/* Keys and certificates: PK, PEM/Base64, ASN.1, X.509 parsing and verification */
#define MBEDTLS_ASN1_PARSE_C
#define MBEDTLS_ASN1_WRITE_C /* ECDSA signatures */
#define MBEDTLS_BASE64_C
#define MBEDTLS_OID_C
#define MBEDTLS_PEM_PARSE_C
#define MBEDTLS_PK_C
#define MBEDTLS_PK_PARSE_C
#define MBEDTLS_X509_USE_C
#define MBEDTLS_X509_CRT_PARSE_C
#define MBEDTLS_X509_CHECK_KEY_USAGE
#define MBEDTLS_X509_CHECK_EXTENDED_KEY_USAGE

/* TLS 1.2, client and server */
#define MBEDTLS_SSL_TLS_C
#define MBEDTLS_SSL_CLI_C
#define MBEDTLS_SSL_SRV_C
#define MBEDTLS_SSL_PROTO_TLS1_2
#define MBEDTLS_KEY_EXCHANGE_PSK_ENABLED
#define MBEDTLS_KEY_EXCHANGE_DHE_RSA_ENABLED
#define MBEDTLS_KEY_EXCHANGE_ECDHE_ECDSA_ENABLED
#define MBEDTLS_SSL_CIPHERSUITES                                                                             \
    MBEDTLS_TLS_PSK_WITH_AES_128_CBC_SHA256, MBEDTLS_TLS_DHE_RSA_WITH_AES_128_CBC_SHA256,                    \
        MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256
#define MBEDTLS_SSL_ENCRYPT_THEN_MAC
#define MBEDTLS_SSL_EXTENDED_MASTER_SECRET
#define MBEDTLS_SSL_MAX_FRAGMENT_LENGTH   /* mbedtls_ssl_conf_max_frag_len */
#define MBEDTLS_SSL_KEEP_PEER_CERTIFICATE /* mbedtls_ssl_get_peer_cert */
#define MBEDTLS_SSL_ALL_ALERT_MESSAGES

/* Record and key sizes */
#define MBEDTLS_SSL_MAX_CONTENT_LEN 32768
#define MBEDTLS_SSL_IN_CONTENT_LEN 32768
#define MBEDTLS_SSL_OUT_CONTENT_LEN 32768
#define MBEDTLS_PSK_MAX_LEN 48

/* Diagnostics */
#define MBEDTLS_DEBUG_C
#define MBEDTLS_ERROR_C

#include "mbedtls/check_config.h"

#endif /* DIRO_MBEDTLS_CONFIG_H */
