# The Debian package (cpack), from the build of the deb preset. One package holds the
# library, its headers, pkg-config and CMake files, the tool, the units,
# the manuals, the completions and the fleet's rules; its dependencies are
# what dpkg-shlibdeps finds the binaries need.
if(PELMORA_DEB)
    if(PELMORA_INFO_STATIC OR NOT CMAKE_INSTALL_DOCDIR STREQUAL "share/doc/pelmora"
       OR NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
        message(FATAL_ERROR "PELMORA_DEB: configure with the deb preset")
    endif()
    # Debian's own places and forms: the copyright and changelog under the
    # package's name, manuals compressed.
    set(deb_doc ${CMAKE_BINARY_DIR}/deb-doc)
    file(MAKE_DIRECTORY ${deb_doc})
    file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
    string(STRIP "${license}" license)
    string(REPLACE "\n\n" "\n.\n" license_paragraphs "${license}")
    string(REPLACE "\n" "\n " license_paragraphs "${license_paragraphs}")
    file(WRITE ${deb_doc}/copyright
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
        "Upstream-Name: pelmora\n\n"
        "Files: *\nCopyright: 2026 The Pelmora developers\nLicense: Expat\n ${license_paragraphs}\n")
    string(TIMESTAMP deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
    file(WRITE ${deb_doc}/changelog
        "pelmora (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
        "  * Release ${PROJECT_VERSION}.\n\n"
        " -- Pelmora developers <maintainers@pelmora.example>  ${deb_date}\n")
    find_program(PELMORA_GZIP gzip REQUIRED)
    set(compressed "")
    foreach(file ${deb_doc}/changelog ${PELMORA_MANUALS})
        get_filename_component(name ${file} NAME)
        add_custom_command(OUTPUT ${deb_doc}/${name}.gz
            COMMAND ${PELMORA_GZIP} -9nc ${file} > ${deb_doc}/${name}.gz
            DEPENDS ${file})
        list(APPEND compressed ${deb_doc}/${name}.gz)
        if(name MATCHES "\\.([0-9])$")
            install(FILES ${deb_doc}/${name}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${CMAKE_MATCH_1})
        endif()
    endforeach()
    add_custom_target(pelmora_deb_docs ALL DEPENDS ${compressed})
    install(FILES ${deb_doc}/copyright ${deb_doc}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

    set(CPACK_GENERATOR DEB)
    set(CPACK_PACKAGE_NAME pelmora)
    set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
    set(CPACK_PACKAGE_CONTACT "Pelmora developers <maintainers@pelmora.example>")
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "battery information for portable computers")
    # The synopsis comes from the summary; this is the rest.
    set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Pelmora answers what a portable computer's batteries are and how they
are doing: capacity, wear, charge, rate and the system's power summary,
from the kernel's power-supply class. The package holds the library and
its development files, the pelmora-info tool with its manual and shell
completions, systemd units that keep a battery history and metrics for
node_exporter, and alerting rules and a dashboard for a fleet.")
    set(CPACK_DEBIAN_PACKAGE_SECTION utils)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    # The package's own library, which the tool loads, is found in the tree.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
    # The library's shlibs entry, ldconfig through its trigger, and
    # maintainer scripts of our own (CPack's would call ldconfig).
    file(WRITE ${deb_doc}/shlibs "libpelmora ${PROJECT_VERSION_MAJOR} pelmora (>= ${PROJECT_VERSION})\n")
    file(WRITE ${deb_doc}/triggers "activate-noawait ldconfig\n")
    set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${deb_doc}/shlibs ${deb_doc}/triggers
        ${PROJECT_SOURCE_DIR}/dist/debian/postinst ${PROJECT_SOURCE_DIR}/dist/debian/postrm)
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
    set(CPACK_STRIP_FILES ON)
    include(CPack)
endif()
