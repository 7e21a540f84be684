"""The firmware image generator: the images in the repository are the ones it makes, and it
refuses bodies and names that would not make a valid image. Run by ctest with the repository root
and the generator's folder as arguments."""
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = sys.argv.pop(1)
sys.path.insert(0, os.path.join(ROOT, "tools", "fwimage"))
import make_firmware_image as gen  # noqa: E402

TOOL = os.path.join(ROOT, "tools", "fwimage", "make_firmware_image.py")
FIRMWARE = os.path.join(ROOT, "driver", "DIRO", "Mcu", "Realtek", "firmware")
HOLLIN_FIRMWARE = os.path.join(ROOT, "driver", "DIRO", "Mcu", "Hollin", "firmware")
STM32_FIRMWARE = os.path.join(ROOT, "driver", "DIRO", "Mcu", "Stm32", "firmware")
IMAGES = [(FIRMWARE, "realtek-app", "TARSEL_RTSEC_APP_10042"), (FIRMWARE, "realtek-iap", "TARSEL_RTSEC_IAP_10027"),
          (HOLLIN_FIRMWARE, "hollin-iap-usb", "TARSEL_QP540SEC_IAP_10007"),
          (HOLLIN_FIRMWARE, "hollin-iap-spi", "TARSEL_QP540SEC_IAP_20003"),
          (STM32_FIRMWARE, "stm32-app", "NV7420_ST411SEC_APP_10020")]
# The image sizes the Hollin and STM32 updates are built for.
SIZES = {"TARSEL_QP540SEC_IAP_10007": 22161, "TARSEL_QP540SEC_IAP_20003": 16401, "NV7420_ST411SEC_APP_10020": 78682}


def run(*args):
    return subprocess.run([sys.executable, TOOL] + list(args), capture_output=True, text=True)


class Generator(unittest.TestCase):
    def test_crc_is_the_drivers(self):
        self.assertEqual(gen.crc32_mpeg2(b"123456789"), 0x0376E6E7)
        self.assertEqual(gen.crc32_mpeg2(b""), 0xFFFFFFFF)

    def test_repository_images_are_valid_and_placeholders_are_what_it_makes(self):
        with tempfile.TemporaryDirectory() as tmp:
            for folder, kind, name in IMAGES:
                kept_path = os.path.join(folder, name + ".img")
                self.assertEqual(run("check", "--kind", kind, kept_path).returncode, 0, name)
                with open(kept_path, "rb") as f:
                    kept = f.read()
                if name in SIZES:
                    self.assertEqual(len(kept), SIZES[name], name)
                head = kept[1 + len(name) : 1 + len(name) + gen.NAME_HEAD]
                if head != name.encode().ljust(gen.NAME_HEAD, b"\0"):
                    continue  # a real body, supplied by hand
                out = os.path.join(tmp, name + ".img")
                self.assertEqual(run("make", "--kind", kind, "--name", name, "--placeholder", "--out", out).returncode, 0)
                with open(out, "rb") as made:
                    self.assertEqual(made.read(), kept, name)

    def test_a_real_body_keeps_its_bytes(self):
        body = bytearray(range(256)) * (0x7000 // 256)
        body[4094] = body[4095] = 0xFF
        with tempfile.TemporaryDirectory() as tmp:
            path, out = os.path.join(tmp, "body.bin"), os.path.join(tmp, "out.img")
            with open(path, "wb") as f:
                f.write(body)
            self.assertEqual(run("make", "--kind", "realtek-iap", "--name", "TARSEL_RTSEC_IAP_10028", "--body", path,
                                 "--out", out).returncode, 0)
            with open(out, "rb") as f:
                image = f.read()
        self.assertEqual(image[0], 22)
        self.assertEqual(image[1:23], b"TARSEL_RTSEC_IAP_10028")
        self.assertEqual(image[23:-4], bytes(body))
        self.assertEqual(int.from_bytes(image[-4:], "little"), gen.crc32_mpeg2(image[:-4]))

    def test_refusals(self):
        good = bytearray(0x7000)
        good[4094] = good[4095] = 0xFF
        unerased = bytearray(good)
        unerased[4095] = 0x00
        cases = [
            ("realtek-iap", "TARSEL_RTSEC_IAP_1", bytes(good[:-1]), "needs 28672"),
            ("realtek-iap", "TARSEL_RTSEC_IAP_1", bytes(unerased), "must be 0xFF"),
            ("realtek-app", "TARSEL_RTSEC_APP_1", bytes(0xE000), "must be 0xFF"),
            ("realtek-iap", "TARSEL_IAP_1", bytes(good), "chip_platform_mode_number"),
            ("realtek-iap", "TARSEL RTSEC IAP 1", bytes(good), "printable ASCII"),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            path, out = os.path.join(tmp, "body.bin"), os.path.join(tmp, "out.img")
            for kind, name, body, why in cases:
                with open(path, "wb") as f:
                    f.write(body)
                result = run("make", "--kind", kind, "--name", name, "--body", path, "--out", out)
                self.assertEqual(result.returncode, 1, (name, why))
                self.assertIn(why, result.stderr)
                self.assertFalse(os.path.exists(out))

    def test_check_finds_a_damaged_image(self):
        with open(os.path.join(FIRMWARE, "TARSEL_RTSEC_APP_10042.img"), "rb") as f:
            image = bytearray(f.read())
        image[1000] ^= 0x01
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "damaged.img")
            with open(path, "wb") as f:
                f.write(image)
            result = run("check", "--kind", "realtek-app", path)
        self.assertEqual(result.returncode, 1)
        self.assertIn("CRC-32 does not match", result.stderr)


if __name__ == "__main__":
    unittest.main()
