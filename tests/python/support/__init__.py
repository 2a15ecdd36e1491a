"""Test vault writer: builds vault files from the format description with `cryptography` and
numpy, independently of the module under test."""

from .blob import (
    METADATA_INFO,
    VAULT_MAGIC,
    BlobParts,
    blob_parts,
    build_blob,
    chunk_info,
    derive_nonce_key,
    flip_bit,
    hkdf_extract,
    metadata_bytes,
    metadata_document,
    ocb_encrypt,
)
from .encoding import (
    BOOLEAN,
    BYTE_BUFFER,
    DOUBLE_PLAINTEXT,
    MODPOW2,
    MODREAL,
    boolean_descriptor,
    byte_buffer_descriptor,
    data_type_descriptor,
    double_plaintext_descriptor,
    encode_svarint,
    encode_uvarint,
    modpow2_descriptor,
    modreal_descriptor,
)
from .keys import (
    PKCS1,
    PKCS8,
    generate_rsa_key,
    private_key_pem,
    public_key_of,
    rsa_key,
    write_private_key,
)
from .masterkey import EVPK_MAGIC, EvpkParts, build_evpk, evpk_parts
from .packing import mr64_block_count, pack_boolean, pack_mr64
from .shares import (
    BooleanShares,
    ModrealShares,
    boolean_shares,
    column_major,
    fixed_point,
    modreal_shares,
    modreal_shares_of_values,
    signed_values,
    split_additive,
    split_xor,
)
from .vault import (
    ARROW_DATASET,
    PLAINTEXT,
    SECRET_SHARES,
    WrittenDataset,
    dataset_path,
    smallest_owner,
    transfer_document,
    transfer_path,
    vault_contents,
    vault_files,
    vault_uri,
    write_blob,
    write_plaintext_dataset,
    write_secret_shared_dataset,
    write_transfer,
    write_transfer_bytes,
)
