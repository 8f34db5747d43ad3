/*
 * Builds both sides of layer comps for fixtures: the document's list of comps and a layer's states
 * in them. The two are joined only by comp ids, which nothing here checks against each other.
 * layerCompsDocument uses both to make a small document with known results.
 */
#include "testing/comp_blocks.h"

#include "testing/descriptor_builder.h"

namespace fixture {

using namespace desc;

Resource layerCompsResource(const std::vector<CompSpec>& comps)
{
    std::vector<Value> list;
    for (const CompSpec& comp : comps)
        list.push_back(object("Cmps", {{"Ttl ", text(comp.name)},
                                       {"compID", integer(static_cast<int32_t>(comp.id))},
                                       {"capturedInfo", integer(static_cast<int32_t>(comp.captured))}}));
    Resource resource;
    resource.id = 1065;
    // The local vector hides the function of the same name, hence the qualified desc::list.
    resource.data = versioned(object("null", {{"list", desc::list(std::move(list))}}));
    return resource;
}

Bytes compStatesBlock(const std::vector<CompStateSpec>& states)
{
    std::vector<Value> settings;
    for (const CompStateSpec& state : states) {
        std::vector<Item> items;
        // The tests on the optionals ask whether a value was given, not what it is: `visible` set
        // to false still writes "enab" as false, while an unset one leaves the key out. An opacity
        // of 0 is likewise written.
        if (state.visible)
            items.push_back({"enab", boolean(*state.visible)});
        if (state.offset)
            items.push_back({"Ofst", object("Ofst", {{"Hrzn", integer(state.offset->first)},
                                                     {"Vrtc", integer(state.offset->second)}})});
        std::vector<Item> blending;
        if (state.opacity)
            blending.push_back({"Opct", unitNumber("#Prc", *state.opacity)});
        if (state.fillOpacity)
            blending.push_back({"fillOpacity", unitNumber("#Prc", *state.fillOpacity)});
        if (state.blendName)
            blending.push_back({"Md  ", enumerated("BlnM", *state.blendName)});
        // Without any blend setting the whole object is left out, rather than written empty.
        if (!blending.empty())
            items.push_back({"blendOptions", object("blendOptions", std::move(blending))});
        std::vector<Value> ids;
        for (uint32_t id : state.compIds)
            ids.push_back(integer(static_cast<int32_t>(id)));
        items.push_back({"compList", list(std::move(ids))});
        settings.push_back(object("null", std::move(items)));
    }
    // Serialized first because its byte count goes ahead of it in the block.
    const Bytes states_ = versioned(object("null", {{"layerSettings", list(std::move(settings))}}));
    ByteWriter w;
    w.u32(1).text("8BIMcmls").u8(0).zeros(3).u32(static_cast<uint32_t>(states_.size())).bytes(states_);
    return taggedBlock("shmd", w.data);
}

Psd layerCompsDocument(int32_t greenLeft, bool comps)
{
    Psd psd = Psd::rgb(3, 1);
    psd.flatPlanes(255);
    Layer red = Layer::at(0, 0, 1, 3).named("Red");
    red.flatChannel(0, 255).flatChannel(1, 0).flatChannel(2, 0);
    Layer green = Layer::at(0, greenLeft, 1, greenLeft + 1).named("Green");
    green.flatChannel(0, 0).flatChannel(1, 200).flatChannel(2, 0);
    if (comps) {
        // The initializers are positional: ids, visible, offset, opacity, fill opacity, blend
        // name. Comps 2 and 4 share one state, offset included; what sets them apart is the
        // captured mask below, 3 (1 + 2) for "Moved" and 1 for "Visibility only". With greenLeft 0
        // the offset of 2 puts the green pixel on the last of the three columns.
        green.additional = compStatesBlock({
            {{1}, false, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
            {{2, 4}, true, std::pair{2, 0}, std::nullopt, std::nullopt, std::nullopt},
            {{3}, true, std::nullopt, 50.0, std::nullopt, std::string("Mltp")},
        });
        psd.resources = {layerCompsResource({{1, u"Hidden", 1}, {2, u"Moved", 3}, {3, u"Multiplied", 4},
                                             {4, u"Visibility only", 1}})};
    }
    psd.layers = {red, green};
    return psd;
}

}  // namespace fixture
