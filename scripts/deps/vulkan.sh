# Vulkan headers, SPIR-V headers and a vulkan-1 import library for the
# graphics build. Debian 12's headers are too old for ggml's Vulkan backend,
# so trixie's packages are unpacked (never installed).
VULKAN_VERSION=1.4.309.0-1
VULKAN_DEB=libvulkan-dev_${VULKAN_VERSION}_amd64.deb
VULKAN_DEB_SHA=8d329d465e16168afff58b1bd0dd6db46aac2cc3f56054a481b25a04e90b345a
SPIRV_DEB=spirv-headers_1.6.1+1.4.309.0-1_all.deb
SPIRV_DEB_SHA=dc18db866d63680351c40ac6b6bece34cb52da64a7799ce1cc4f16f6bff4d064

# Prints the prefix: include/ (vulkan, vk_video, spirv only), lib/libvulkan-1.dll.a,
# share/cmake/SPIRV-Headers.
dep_vulkan() {
  local prefix="$QVN_DEPS_CACHE/vulkan-$VULKAN_VERSION-$(dep_key vulkan "$VULKAN_DEB_SHA" "$SPIRV_DEB_SHA")"
  if dep_is_built "$prefix"; then printf '%s\n' "$prefix"; return; fi
  local deb spirv
  deb=$(dep_fetch_debian "$VULKAN_DEB" "$VULKAN_DEB_SHA" pool/main/v/vulkan-loader)
  spirv=$(dep_fetch_debian "$SPIRV_DEB" "$SPIRV_DEB_SHA" pool/main/s/spirv-headers)
  rm -rf "$prefix" && mkdir -p "$prefix/unpack" "$prefix/include" "$prefix/lib"
  dpkg-deb -x "$deb" "$prefix/unpack"
  dpkg-deb -x "$spirv" "$prefix/unpack"
  cp -r "$prefix/unpack/usr/include/vulkan" "$prefix/unpack/usr/include/vk_video" \
        "$prefix/unpack/usr/include/spirv" "$prefix/include/"
  mkdir -p "$prefix/share"
  cp -r "$prefix/unpack/usr/share/cmake" "$prefix/share/" 2>/dev/null || true
  # The import library lists the core entry points of Vulkan 1.0 to 1.4 and the
  # loader's WSI functions, the names vulkan-1.dll exports.
  {
    echo "LIBRARY vulkan-1.dll"
    echo "EXPORTS"
    awk '
      /is a preprocessor guard/ { core = ($2 ~ /^VK_VERSION_1_[0-4]$/ || $2 == "VK_KHR_surface" || $2 == "VK_KHR_swapchain" || $2 == "VK_KHR_win32_surface") }
      core && /VKAPI_CALL vk[A-Za-z0-9]+\(/ { match($0, /vk[A-Za-z0-9]+\(/); print "    " substr($0, RSTART, RLENGTH - 1) }
    ' "$prefix/include/vulkan/vulkan_core.h" | sort -u
  } > "$prefix/lib/vulkan-1.def"
  x86_64-w64-mingw32-dlltool -d "$prefix/lib/vulkan-1.def" -l "$prefix/lib/libvulkan-1.dll.a" -D vulkan-1.dll
  rm -rf "$prefix/unpack"
  dep_mark_built "$prefix"
  printf '%s\n' "$prefix"
}
