import { describe, expect, it } from "vitest";
import { isPopupAddress } from "./PageRoot";

describe("isPopupAddress", () => {
  it.each([
    ["?popup=1", true],
    ["?popup=0", true],
    ["?popup", true],
    ["?popup=", true],
    ["?lang=en&popup=1", true],
    ["", false],
    ["?", false],
    ["?lang=en", false],
    ["?popups=1", false],
    ["?Popup=1", false],
  ])("%j -> %s", (search, popup) => {
    expect(isPopupAddress(search)).toBe(popup);
  });
});
